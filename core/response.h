// A slot's response and its send channel.
//
// Every producer (file transfer, status pages, listings, resources) writes
// into the current half of the slot's send buffer and hands it to
// send_packet, which sends it through the slot's channel from the thread
// that built it, and makes the other half current. A body larger than a
// half is not built here: it streams from its file (core/stream.h).
#pragma once
#include <atomic>
#include <cstdint>

#include "content/header.h"
#include "http/dispatch.h"

namespace qm {

struct Z_TLS;
struct Z_PRESSURE;
struct Z_REQUEST;

struct Z_RESPONSE {
  uint8_t encoding_br = 0;
  uint8_t encoding_gzip = 0;
  // The entity tag of the file or resource being answered; like the
  // encodings, it describes the current response only and is cleared after it.
  z_etag etag{};
  std::atomic<bool> in_config_use{false};  // the configuration gate flag of this slot
  Z_PATH path;
  // Read by the pressure relief on the listener's thread.
  std::atomic<int64_t> result_send{0};  // bytes sent by the last send, or -1
  std::atomic<uint32_t> error_send{0};
  uint8_t over_tls = 0;
  uint8_t half_index = 0;  // which half is being filled
  char* send_base = nullptr;
  char* p_write = nullptr;  // the half the next bytes go into
  uint64_t size_write = 0;  // one half
  // For the access log: the bytes sent for the current request, and the
  // status and end of the header among them, which build_header notes as it
  // writes the header (the body is what was sent after that mark).
  uint64_t sent_bytes = 0;
  mutable uint64_t head_mark = 0;
  mutable uint16_t noted_status = 0;
  // The slot's connection channel and its pressure record.
  Z_TLS* channel = nullptr;
  Z_PRESSURE* pressure = nullptr;
};

// Sends size bytes at bytes through the channel and makes the other half
// current. False when this or an earlier send of the response failed (or
// there is no channel); keep_alive is then cleared.
bool send_packet(Z_RESPONSE& response, const char* bytes, uint64_t size, Z_REQUEST& request);

}  // namespace qm
