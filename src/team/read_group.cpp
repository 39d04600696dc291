// Paging back through a group's log from inside a seat.

#include "team/seat.h"
#include "team/texts.h"

namespace tw::team {

namespace {

constexpr int kPage = 50;
constexpr std::string_view kNoLines = "The group has no lines before that point.";

}  // namespace

Result<std::string> Service::ReadGroup(std::string_view group_id, int64_t before, int limit,
                                       const Caller& caller) const {
  TW_ASSIGN_OR_RETURN(LoadedGroup g, FindGroup(group_id));
  const teamroster::Agent* agent = g.roster.FindAgent(caller.Agent);
  // A main agent may read a group it does not belong to. An id the roster lacks gets the same
  // error as an agent that is no member.
  if (!agent || (!agent->main && !g.group.IsMember(agent->id))) return teamroster::kErrNotMember;
  // A limit outside 1 to 50 is not moved to the nearest bound but becomes a full page: 0, -3 and
  // 80 give 50, while 7 stays 7.
  const int page = limit >= 1 && limit <= kPage ? limit : kPage;
  teamroster::LinesRead read = teamroster::LinesBefore(store_, group_id, before, page);
  if (read.err) return read.err;
  if (read.lines.empty()) return std::string(kNoLines);
  std::string out;
  for (const auto& l : read.lines) out += lineFrame(g.roster, l).String();
  return out;
}

}  // namespace tw::team
