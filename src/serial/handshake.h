// The link handshake, answering a call and placing one.
//
// Owns: today_day (the day an outgoing call was established).
#pragma once

#include <cstdint>

namespace kvn {

extern uint16_t today_day;

bool answer_sync(int attempts);
bool answer_speed_search();
bool answer_call();
bool call_sync();
void call_node(int index);

}  // namespace kvn
