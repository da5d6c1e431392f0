// The net log's event types: one list of their numbers, the names the code logs them by and the
// display texts. A record keeps only an event's argument text; its display text is the type's text
// applied to it (by the console echo and by the viewer), so the numbers are part of the format of
// netlog.sys.
//
// Every netlog_event call names its event: netlog_event(host, kEvDone) logs "Done";
// netlog_event(host, as_notice(kEvBadId), ...) logs "Bad id %s" and also posts it as an Aide-room notice
// (a negative type in the net log's terms). Plain numbers are not accepted.
//
// Owns: event_text.
#pragma once

namespace kvn {

// X(name, type, display text), in type order.
#define KVN_NET_EVENTS(X)                                                 \
  X(kEvNetStart, 1, "Net start")                                          \
  X(kEvNetEnd, 2, "Net end")                                              \
  X(kEvCalling, 3, "Calling %s")                                          \
  X(kEvNoDialtone, 4, "No dialtone")                                      \
  X(kEvNoCarrier, 5, "No carrier")                                        \
  X(kEvBusy, 6, "Busy")                                                   \
  X(kEvNotStable, 7, "Didn't stabilize")                                  \
  X(kEvStable, 8, "Stabilized")                                           \
  X(kEvAmbigFileReq, 9, "Amib file req")                                  \
  X(kEvUnknownRoom, 10, "Unknown room %s")                                \
  X(kEvNotFileRoom, 11, "%s not dir or d/l room")                         \
  X(kEvNoFiles, 12, "No files %s")                                        \
  X(kEvSending, 13, "Sending %s")                                         \
  X(kEvAmbigDone, 14, "Ambig done")                                       \
  X(kEvGetCmdFailed, 15, "get_cmd failed")                                \
  X(kEvReversalEnd, 16, "Reversal end")                                   \
  X(kEvDone, 17, "Done")                                                  \
  X(kEvMailReceived, 18, "Mail rcvd")                                     \
  X(kEvCheckWithoutMail, 19, "Check mail w/o mail")                       \
  X(kEvMailChecked, 20, "Mail checked")                                   \
  X(kEvReversalRefused, 21, "Reversal refused: %s")                       \
  X(kEvReversal, 22, "Reversal")                                          \
  X(kEvBadCommand, 23, "Bad cmd %s")                                      \
  X(kEvRcvFailed, 24, "Rcv failed")                                       \
  X(kEvFileReceived, 25, "File %s received")                              \
  X(kEvSendStartFailed, 26, "wc startup failed: %s")                      \
  X(kEvSendEndError, 27, "wc end error")                                  \
  X(kEvBadId, 28, "Bad id %s")                                            \
  X(kEvCallFrom, 29, "Call from %s")                                      \
  X(kEvCallFromNew, 30, "Call from %s, new system")                       \
  X(kEvCarrierLost, 31, "Carr lost")                                      \
  X(kEvNetExit, 32, "Net exit")                                           \
  X(kEvOpenFailed, 33, "Failed to open %s")                               \
  X(kEvFlushError, 34, "flush error")                                     \
  X(kEvWriteMsgError, 35, "error writing message")                        \
  X(kEvRcvMailFailed, 36, "Rcv Mail failed")                              \
  X(kEvCheckMailBad, 37, "Check mail reply bad (%s)!")                    \
  X(kEvBadArgument, 38, "Bad cmd arg \"%.40s\"")                          \
  X(kEvCheckMailDone, 39, "Check mail done")                              \
  X(kEvText, 40, "%s")                                                    \
  X(kEvSendDone, 41, "Send done")                                         \
  X(kEvMailSent, 42, "Mail sent")                                         \
  X(kEvBadRouteMail, 43, "Bad route mail %s")                             \
  X(kEvStartRcv, 44, "Start rcv of %s")                                   \
  X(kEvStartSend, 45, "Start send of %s")                                 \
  X(kEvSendTrace, 46, ">send %s")                                         \
  X(kEvRcvMsgFailed, 47, "Rcv msg failed")                                \
  X(kEvSendRequest, 48, "Send request for %s")                            \
  X(kEvRoomReplyBad, 49, "NetRoom reply bad (%s)!")                       \
  X(kEvRoomSendStart, 50, "Room xmit start")                              \
  X(kEvRoomSendDone, 51, "Room xmit done")                                \
  X(kEvRequestUnknownRoom, 52, "Rcv request for %s, unknown room")        \
  X(kEvRequestNotShared, 53, "Rcv request for %s, not in shared room list") \
  X(kEvRoomRcvStart, 54, "Room %s rcv start")                             \
  X(kEvRoomRcvDone, 55, "Room rcv done")                                  \
  X(kEvRouteMailDone, 56, "Route mail done")                              \
  X(kEvMailSendStart, 57, "Mail send start")                              \
  X(kEvRouteMailSendStart, 58, "Route Mail send start")                   \
  X(kEvMailRefusedPw, 59, "Mail refused: bad pw")                         \
  X(kEvFileRefusedPw, 60, "Rcv file refused: bad pw")                     \
  X(kEvRoomRefusedPw, 61, "Rcv room refused: bad pw")                     \
  X(kEvStartSave, 62, "Start save of %s")                                 \
  X(kEvEndSave, 63, "End save of %s")

enum NetEvent : int {
#define KVN_EVENT_NAME(name, type, text) name = type,
  KVN_NET_EVENTS(KVN_EVENT_NAME)
#undef KVN_EVENT_NAME
};

// Entry 0 (an empty slot) has the empty text; a type of 64 or more has none.
constexpr int kEventTypes = 64;
extern const char* const event_text[kEventTypes];

// The type an event is logged with: positive, or negative for one that is also posted as an
// Aide-room notice (as_notice).
struct EventType {
  constexpr EventType(NetEvent e) : type(e) {}  // implicit: an event stands for its own type
  int type;
};
constexpr EventType as_notice(NetEvent e) {
  EventType t(e);
  t.type = -t.type;
  return t;
}

}  // namespace kvn
