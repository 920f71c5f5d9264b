/*
 * Splits a listen text into host and port from the text alone, with no name lookup and no socket.
 * The last colon is found first, the bracket checks are made against its position, and the port is
 * read last. Each refusal returns at once, so a result holds a host without its enclosing brackets
 * and a port from 0 to 65535.
 */
#include "common/listen_address.h"

#include "common/format.h"

namespace bx {

namespace {

std::unexpected<Error> AddressError(std::string_view addr, std::string_view why) {
  return Fail(Errorf("listen tcp: address %s: %s", addr, why));
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddressError(addr, kMissingPort);

  std::string_view host;
  size_t bracketsFrom = 0;  // where a '[' would be out of place
  size_t closeFrom = 0;     // where a ']' would be out of place
  if (addr.starts_with('[')) {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return AddressError(addr, "missing ']' in address");
    if (end + 1 != colon) {
      // "[::1]" alone, "[::1]x:80", or a colon after the bracket that is
      // not the last one ("[::1]:80:81").
      const bool colonFollows = end + 1 < addr.size() && addr[end + 1] == ':';
      return AddressError(addr, colonFollows ? kTooManyColons : kMissingPort);
    }
    // For "[::1]:9000", end is 4 and colon is 5, so the host is the three characters from index 1.
    host = addr.substr(1, end - 1);
    // Both searches below start past the pair just consumed, so a further bracket anywhere is
    // refused.
    bracketsFrom = 1;
    closeFrom = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(addr, kTooManyColons);
  }
  if (addr.find('[', bracketsFrom) != std::string_view::npos) {
    return AddressError(addr, "unexpected '[' in address");
  }
  if (addr.find(']', closeFrom) != std::string_view::npos) {
    return AddressError(addr, "unexpected ']' in address");
  }

  const std::string_view portText = addr.substr(colon + 1);
  std::string_view digits = portText;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Errorf("listen tcp: lookup tcp/%s: unknown port", portText));
  }
  // Stopping at the first value above 65535 keeps the sum from overflowing: no step exceeds 65535
  // * 10 + 9. "-0" passes as port 0.
  uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) break;
  }
  if (port > 65535 || (negative && port != 0)) {
    return AddressError(portText, "invalid port");
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}

}  // namespace bx
