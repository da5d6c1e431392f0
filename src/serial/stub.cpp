// Placeholder line: no driver, no carrier. Replaced by the serial subsystem.
#include "serial/driver.h"
#include "serial/handshake.h"
#include "serial/modem.h"

namespace kvn {

bool ring_seen = false;
uint16_t today_day = 0;

void serial_reset() {}
void fossil_save_vector() {}
uint16_t fossil_call(uint16_t, uint16_t) { return 0; }
uint16_t fossil_block_call(uint16_t, uint16_t, uint8_t*, uint16_t) { return 0; }
void com_init() {}
void com_deinit() {}
void com_lower_dtr() {}
void com_purge_output() {}
int com_char_ready() { return 0; }
int com_output_empty() { return 1; }
int com_getc() { return 0; }
void com_putc(int) {}
int com_getc_timed(int) { return -1; }
int com_read_block(int, uint8_t*, int length) { return length == 0; }
void com_write_block(const uint8_t*, int) {}
int com_carrier() { return 0; }
uint16_t com_status() { return 0; }
void com_set_speed(int) {}
void fossil_set_speed(int, int) {}
void uart_set_divisor(uint16_t, uint16_t, uint16_t) {}
int com_line_fd() { return -1; }

void modem_reset_state() { ring_seen = false; }
void modem_send(const char*) {}
void modem_reset() {}
int modem_dial() { return 0; }
bool modem_ring() { return false; }
void modem_hangup() {}

bool answer_sync(int) { return false; }
bool answer_speed_search() { return false; }
bool answer_call() {
  ring_seen = false;
  return false;
}
bool call_sync() { return false; }
void call_node(int) {}

}  // namespace kvn
