#include "app/ui/chat/session_drafts.h"

#include <vector>

namespace tovrin::app {

namespace {

struct Entry {
  std::weak_ptr<const Session> session;
  std::unique_ptr<PaneDrafts> drafts;
  bool spent = false;
};

bool sameObject(const std::weak_ptr<const Session>& a, const std::shared_ptr<const Session>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

PaneDrafts* draftsOf(const std::shared_ptr<const Session>& session) {
  // Event loop only, like the panes that ask.
  static std::vector<Entry> table;
  if (!session) {
    return nullptr;
  }
  Entry* found = nullptr;
  for (Entry& entry : table) {
    if (!entry.spent && entry.session.expired()) {
      // What the user typed in an ended session goes with it; the empty store is never handed
      // out again, so nothing of that session can land in a later one.
      *entry.drafts = PaneDrafts{};
      entry.spent = true;
    }
    if (!entry.spent && sameObject(entry.session, session)) {
      found = &entry;
    }
  }
  if (found) {
    return found->drafts.get();
  }
  table.push_back(Entry{session, std::make_unique<PaneDrafts>(), false});
  return table.back().drafts.get();
}

}  // namespace tovrin::app
