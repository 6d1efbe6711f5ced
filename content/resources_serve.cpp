// Sending a carried file: whole with 200, 304 when the client holds it, 412
// when its preconditions fail.
#include <cstring>

#include "content/header.h"
#include "content/mime.h"
#include "content/pages.h"
#include "content/resources.h"
#include "core/response.h"
#include "http/request.h"
#include "http/conditions.h"

namespace qm {

namespace {

const char* charset_of(const z_resource_t& resource) {
  if (resource.charset < 0 || static_cast<uint32_t>(resource.charset) >= charset_count) return nullptr;
  return charsets[resource.charset];
}

// The header, and the file unless the answer is 304 or the request HEAD,
// in the current half; 0 when they do not fit together.
uint64_t build_resource(Z_RESPONSE& response, const Z_REQUEST& request, const z_resource_t& resource,
                        uint32_t status) {
  uint64_t header_size = build_header(response, response.p_write, response.size_write, status,
                                      static_cast<uint32_t>(resource.mime), resource.size, request.keep_alive != 0,
                                      false, nullptr, nullptr, &resource, charset_of(resource), nullptr);
  if (header_size == 0 || resource.size >= response.size_write - header_size) return 0;
  if (request.method == method_head || status == status_304) return header_size;
  std::memcpy(response.p_write + header_size, resource.data, resource.size);
  return header_size + resource.size;
}

}  // namespace

void serve_resource(Z_RESPONSE& response, Z_REQUEST& request, const z_resource_t& resource) {
  set_etag(response.etag, resource.etag);
  const uint32_t status = check_preconditions(request, z_validators{&response.etag, &resource.last_write});
  uint64_t size = status == status_412 ? 0 : build_resource(response, request, resource, status);
  response.etag.size = 0;
  if (status == status_412) {
    return answer_status_page(response, request, status_412, request.keep_alive != 0, false);
  }
  // Header and file must leave together in one half.
  if (size == 0) {
    request.keep_alive = 0;
    return answer_status_page(response, request, status_500, false, true);
  }
  send_packet(response, response.p_write, size, request);
}

}  // namespace qm
