#include "session/listing_watch.h"

// No change notifications are used here: every token vouches for nothing
// and listings look at the files as before.

namespace tw::session {

struct ListingWatch::state {};

ListingWatch::ListingWatch(std::string, std::string) {}
ListingWatch::~ListingWatch() = default;
void ListingWatch::Poll(int) {}
uint64_t ListingWatch::Arm(int, const std::string&) {
  return 0;
}
bool ListingWatch::Unchanged(const std::string&, uint64_t) {
  return false;
}
uint64_t ListingWatch::ArmRoot(int) {
  return 0;
}
bool ListingWatch::RootUnchanged(uint64_t) {
  return false;
}

}  // namespace tw::session
