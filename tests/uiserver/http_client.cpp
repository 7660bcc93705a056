/*
 * Makes HTTP requests for the tests in two ways and offers a bare TCP connection beside them.
 * curlRequest() leaves the protocol to libcurl, whose callbacks fill the Reply while the transfer
 * runs. rawRequest() sends the caller's bytes unchanged, collects the answer until it is complete,
 * and has parseRaw() fill the Reply at the end. Both store header names in lower case, the form in
 * which Reply::header() looks them up. A failed connection is reported in the Reply and not
 * thrown.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace hm::uiserver::test {

namespace {

// libcurl calls this once per piece of the body, so it appends. Returning anything but the full
// count would abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * n);
  return size * n;
}

// libcurl hands over one header line per call, without a terminating NUL. The status line
// "HTTP/1.1 200 OK" and the blank line have no colon and are passed over; a repeated name keeps
// its last value.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Reply*>(user)->headers[name] = value;
  }
  return size * n;
}

// Takes numeric addresses only; a colon marks IPv6, as in "::1". The caller owns the descriptor
// returned, and -1 stands for failure.
int connectTo(const std::string& address, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A whole answer with a "Content-Length" has arrived.
bool complete(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = raw.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a line, so a name that merely ends in
  // "content-length" does not count.
  const auto at = head.find("\r\ncontent-length:");
  // Without a length only the end of the connection can end the answer, so rawRequest() reads on.
  if (at == std::string::npos) return false;
  // 17 is the length of the text searched for, line break and colon included; strtoul() skips the
  // space after it.
  const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return raw.size() >= end + 4 + length;
}

// Leaves the Reply as it was, with `ok` false, unless the bytes start as HTTP/1.x and contain the
// end of the head.
void parseRaw(const std::string& raw, Reply& r) {
  const auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return;
  r.ok = true;
  // "HTTP/1." with its minor digit and a space takes nine characters, so the status starts at
  // index 9.
  r.status = std::strtol(raw.c_str() + 9, nullptr, 10);
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header line ends at `end` itself, which puts `pos` at end + 2 and stops the loop.
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
}

}  // namespace

Reply curlRequest(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers, const std::string& body,
                  std::chrono::milliseconds timeout) {
  Reply r;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init");
  const std::string url = "http://localhost:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve "/../" and "/./" itself and the server would never see
  // them.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Ignores a proxy set in the environment, which could not reach this machine's localhost.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  if (method == "HEAD") {
    // As a mere custom method, HEAD would leave libcurl waiting for the body that the headers
    // announce.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty()) {
    // libcurl keeps only the pointer, so `body` has to live until the transfer is done. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(curl);
  // An HTTP error status is still CURLE_OK: a 404 gives `ok` true and status 404.
  if (rc == CURLE_OK) {
    r.ok = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  // The list is used during the transfer and can be freed only after it.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

Reply rawRequest(const std::string& address, std::uint16_t port, const std::string& bytes) {
  Reply r;
  const int fd = connectTo(address, port);
  if (fd < 0) {
    r.error = "connect failed";
    return r;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the request: the server may have answered before it read
    // everything, so the answer is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 15 s apply to each wait, not to the whole answer; arriving bytes start them anew.
    if (::poll(&p, 1, 15000) <= 0) {
      r.error = "no answer in time";
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (complete(raw)) break;  // the server may keep the connection open
  }
  ::close(fd);
  parseRaw(raw, r);
  return r;
}

// A failed connect does not throw: fd() is then -1 and send() returns false.
Connection::Connection(const std::string& address, std::uint16_t port)
    : fd_(connectTo(address, port)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes a single send() call, so a partial write counts as failure.
bool Connection::send(const std::string& bytes) {
  return fd_ >= 0 &&
         ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::uint16_t freePort() {
  // A port the system hands out for both loopback families is free for the server.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Binding to port 0 makes the system choose a port; it is released again and the same number
    // is then tried on ::1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const std::uint16_t port = ntohs(a.sin_port);
    const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(port);
    // A machine without IPv6, or without the ::1 address, passes on the IPv4 result alone. Another
    // bind error, such as a port in use, leads to the next attempt.
    const bool ok6 = fd6 < 0 || ::bind(fd6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 ||
                     errno == EADDRNOTAVAIL;
    if (fd6 >= 0) ::close(fd6);
    if (ok6) return port;
  }
  throw std::runtime_error("no free port");
}

}  // namespace hm::uiserver::test
