// The network form of a message, the one way messages travel between nodes: fields of a letter,
// the value in ASCII and a NUL, 'M' (the text) always last. No start byte, length or checksum; the
// block transfer carries integrity and pads its end with 0x1A, which readers ignore.
//
// Owns: nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/host.h"
#include "transfer/xmodem.h"

namespace kvn {

// Where the network form goes: the senders of mail and rooms pass the open block transfer
// (transfer_sink), whose failure swallows the bytes until their send_finish reports it; tests and
// the letters sent back collect the bytes instead. The result is not looked at.
using NetSink = std::function<int(const uint8_t* data, size_t n)>;
NetSink transfer_sink(Transfer& t);  // send_bytes into t

// Writes m (filling in the host's node id and name when they are empty) into the sink.
void send_net_msg(const Host& host, MessageRecord& m, NetSink sink);
// Formats one field (letter and value) and puts it with its NUL.
void net_field(NetSink sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A received file read byte by byte (or bytes already in memory).
struct NetFile {
  int fd = -1;
  std::vector<uint8_t> buf;
  size_t pos = 0;
  bool at_end = false;
  std::vector<uint8_t>* capture = nullptr;  // when set, every byte read is appended to it
};
bool open_net_file(NetFile& f, const std::string& path);
void net_file_from_bytes(NetFile& f, const std::vector<uint8_t>& bytes);
void close_net_file(NetFile& f);
int net_getc(NetFile& f);  // -1 at the end

// Reads the next message of f into m: 1 when a complete message is now in m, 0 at the end of the
// file. The host's waiting notices are posted first (the previous message is done with).
int read_net_msg(Host& host, NetFile& f, MessageRecord& m);
// Reads one value, keeps at most size - 1 characters (0x1A dropped while there is room); returns
// the number of characters that did not fit.
int read_net_field(char* dest, NetFile& f, size_t size);

// The value parsers of the D, C and S fields.
uint16_t parse_net_date(const char* value);
uint16_t parse_net_time(const char* value);
uint32_t parse_net_src(const char* value);

}  // namespace kvn
