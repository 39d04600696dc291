/*
 * Exercises the public functions of methods.h and checks the registered table against the record
 * types it points to. Expected names, counts and error texts are written as literals, so changing
 * a method, a direction or an enum list in the code needs a matching change here. The tests share
 * no fixture and can run in any order.
 */
#include "extension/protocol/methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "extension/protocol/errors.h"
#include "extension/protocol/messages.h"

namespace tw::extension::protocol {
namespace {

// Covers both stages of CompareProtocolVersion, the identifier and then the version text. The long
// run of nines is an integer too large to store, so it is unsupported_version, whereas " 2" and
// "2.0" hold a non-digit and are protocol_error. The last row fails on both counts and shows that
// the identifier decides.
TEST(ProtocolVersion, IdentifierAndIntegerTwo) {
  struct Case {
    const char* id;
    const char* version;
    const char* reason;  // "" passes
  };
  const Case cases[] = {
      {"tarnwick.extension.v2", "2", ""},
      {"tarnwick.extension.v2", "02", ""},
      {"tarnwick.extension.v2", "+2", ""},
      {"tarnwick.extension.v2", "0002", ""},
      {"tarnwick.extension.v2", "3", "unsupported_version"},
      {"tarnwick.extension.v2", "-2", "unsupported_version"},
      {"tarnwick.extension.v2", "0", "unsupported_version"},
      {"tarnwick.extension.v2", "99999999999999999999999", "unsupported_version"},
      {"tarnwick.extension.v2", "two", "protocol_error"},
      {"tarnwick.extension.v2", "", "protocol_error"},
      {"tarnwick.extension.v2", " 2", "protocol_error"},
      {"tarnwick.extension.v2", "2.0", "protocol_error"},
      {"tarnwick.extension.v2", "+", "protocol_error"},
      {"tarnwick.extension.v1", "2", "unsupported_version"},
      {"", "two", "unsupported_version"},
  };
  for (const Case& c : cases) {
    const Error err = CompareProtocolVersion(c.id, c.version);
    if (*c.reason == '\0') {
      EXPECT_FALSE(err) << c.id << " " << c.version;
      continue;
    }
    const ProtocolError* pe = AsProtocolError(err);
    ASSERT_NE(pe, nullptr) << c.id << " " << c.version;
    EXPECT_EQ(pe->reason, c.reason) << c.id << " " << c.version;
    EXPECT_EQ(err.Message(), LookupErrorReason(c.reason)->message);
  }
}

TEST(Methods, TableAndDirections) {
  const std::vector<MethodSpec>& methods = Methods();
  ASSERT_EQ(methods.size(), 16u);
  EXPECT_EQ(methods.front().name, "extension/initialize");
  EXPECT_EQ(methods.back().name, "host/content/read");
  std::set<std::string_view> names;
  size_t notifications = 0;
  for (const MethodSpec& m : methods) {
    // A set drops repeats, so its size of 16 below shows that the names are distinct.
    names.insert(m.name);
    ASSERT_NE(m.params, nullptr);
    ASSERT_NE(m.result, nullptr);
    if (m.Notification()) {
      ++notifications;
      // Compares addresses, which relies on RecordTypeOf returning the same object on each call.
      EXPECT_EQ(m.result, &RecordTypeOf<NoResult>()) << m.name;
    }
    // Pointer equality shows that the index refers to the elements of Methods() themselves, not to
    // copies.
    EXPECT_EQ(LookupMethod(m.name), &m);
  }
  EXPECT_EQ(names.size(), 16u);
  // These are initialized, event, resources/changed, stream/chunk and stream/end.
  EXPECT_EQ(notifications, 5u);
  EXPECT_EQ(LookupMethod("extension/nope"), nullptr);
  const MethodSpec* chunk = LookupMethod("extension/provider/stream/chunk");
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->direction, "extension_to_host_notification");
  EXPECT_EQ(chunk->klass, "provider");
  EXPECT_EQ(chunk->params, &RecordTypeOf<StreamChunkParams>());
  EXPECT_TRUE(IsNotification("host_to_extension_notification"));
  EXPECT_FALSE(IsNotification("host_to_extension_request"));
  EXPECT_FALSE(IsNotification("sideways"));

  struct Case {
    const char* method;
    const char* direction;
    bool params;
    const char* want;
  };
  const Case cases[] = {
      {"extension/nope", "host_to_extension_request", false, "protocol: unregistered method \"extension/nope\""},
      {"extension/event", "host_to_extension_notification", false,
       "protocol: \"extension/event\" is a notification and has no result"},
      {"host/ui/publish", "host_to_extension_request", true,
       "protocol: \"host/ui/publish\" is not a host_to_extension_request"},
  };
  // Each row stops at a different check in DecodeForDirection before "{}" is decoded, hence errors
  // that are not kErrValidation.
  for (const Case& c : cases) {
    Result<std::any> got = DecodeForDirection(c.method, "{}", c.direction, c.params);
    ASSERT_FALSE(got.ok()) << c.method;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_FALSE(Is(got.error(), kErrValidation));
  }
  Result<std::any> shutdown = DecodeHostRequestResult("extension/shutdown", R"({"accepted":true})");
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Message();
  // The pointer form of any_cast gives null on a type mismatch, so the test stops here, where the
  // value form below would throw.
  ASSERT_NE(std::any_cast<ShutdownResult>(&*shutdown), nullptr);
  EXPECT_TRUE(std::any_cast<ShutdownResult>(*shutdown).accepted);
  Result<std::any> read = DecodeExtensionRequestParams("host/content/read", R"({"contentRef":"r","offset":0})");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(std::any_cast<ContentReadParams>(*read).content_ref, "r");
  // The method and direction checks pass, but lastSeq is missing, so the record's own check fails
  // and the error is kErrValidation.
  Result<std::any> end = DecodeExtensionNotificationParams("extension/provider/stream/end", R"({"streamId":"s"})");
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Message(), "params.lastSeq is required");
  EXPECT_TRUE(Is(end.error(), kErrValidation));
  // "extension/event" is registered as host to extension, so this direction is refused before the
  // params are read.
  EXPECT_FALSE(DecodeExtensionNotificationParams("extension/event", "{}").ok());
}

TEST(Methods, InterceptEventsAndExternalisation) {
  const std::vector<std::string> events = InterceptEvents();
  ASSERT_EQ(events.size(), 17u);
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
  EXPECT_EQ(events.front(), "agent.before_start");
  // "tool.before" ends the list since its 'b' sorts after the 'a' of "tool.after".
  EXPECT_EQ(events.back(), "tool.before");
  EXPECT_EQ(EnumValues(EnumType::kInterceptEvent).size(), 17u);
  EXPECT_EQ(EnumValues(EnumType::kErrorReason).size(), 20u);
  EXPECT_EQ(EnumValues(EnumType::kErrorReason).front(), "activation_failed");
  EXPECT_FALSE(RequiresExternalization(65536));
  EXPECT_TRUE(RequiresExternalization(65537));
  EXPECT_EQ(kProtocolID.size(), 21u);
}

TEST(Methods, ExternalizablePointers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ExternalizablePointers<InterceptParams>(), V{"/payload"});
  EXPECT_EQ(ExternalizablePointers<EventParams>(), V{"/payload"});
  EXPECT_EQ(ExternalizablePointers<InterceptResult>(), V{"/replacement"});
  // The pointer of the nested ProviderRequest appears with "/request" in front; "*" stands for
  // each element of messages.
  EXPECT_EQ(ExternalizablePointers<StreamOpenParams>(), V{"/request/messages/*/content"});
  EXPECT_EQ(ExternalizablePointers<ProviderRequest>(), V{"/messages/*/content"});
  // ProviderRequest is left out because no method has it directly as params or result. A record in
  // the table that gains an externalizable field must be added here.
  const std::set<std::string_view> with = {"InterceptParams", "EventParams", "InterceptResult", "StreamOpenParams"};
  for (const MethodSpec& m : Methods()) {
    for (const RecordType* t : {m.params, m.result}) {
      if (!with.count(t->name)) {
        EXPECT_TRUE(ExternalizablePointers(*t).empty()) << t->name;
      }
    }
  }
}

}  // namespace
}  // namespace tw::extension::protocol
