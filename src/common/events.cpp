// The display texts of the event types, in type order.
#include "common/events.h"

namespace kvn {

namespace {

// The list is the format: its types must run 1, 2, 3 ... without a gap, up to the last entry.
constexpr int kListed[] = {
#define KVN_EVENT_TYPE(name, type, text) type,
    KVN_NET_EVENTS(KVN_EVENT_TYPE)
#undef KVN_EVENT_TYPE
};
constexpr bool in_type_order() {
  for (int i = 0; i < static_cast<int>(sizeof kListed / sizeof kListed[0]); ++i) {
    if (kListed[i] != i + 1) return false;
  }
  return true;
}
static_assert(in_type_order(), "event types out of order");
static_assert(sizeof kListed / sizeof kListed[0] == kEventTypes - 1, "every type has a text");

}  // namespace

const char* const event_text[kEventTypes] = {
    "",
#define KVN_EVENT_TEXT(name, type, text) text,
    KVN_NET_EVENTS(KVN_EVENT_TEXT)
#undef KVN_EVENT_TEXT
};

}  // namespace kvn
