// HTTPS requests of the updater (libcurl): https only, also for every redirect; the peer and the
// host are always verified; the body is kept exactly as sent, never decoded, so the bytes checked
// against the signature are the bytes received.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "updater.h"
#include "util/text.h"

namespace updater {
namespace {

struct Transfer {
  const HttpRequest* request = nullptr;
  const Plugin::OnChunk* on_chunk = nullptr;
  long status = 0;  // of the answer whose headers came last (each redirect hop resets it)
  std::optional<std::uint64_t> content_length;
  std::vector<std::uint8_t> body;
  std::uint64_t received = 0;  // body bytes of the final answer
  bool status_refused = false;
  bool too_large = false;
  std::optional<std::string> sink_failed;
  // The low-speed watch: the bytes received by each moment, a few samples per window, oldest
  // first; the first is the start of the transfer (or of its last redirect hop).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
  std::uint64_t last_bytes = 0;
  bool stalled = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A length counts only when it is all ASCII digits and fits in 64 bits.
std::optional<std::uint64_t> read_length(std::string_view v) {
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

bool success(long status) { return status >= 200 && status <= 299; }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer: a redirect hop or the final one.
    t->content_length.reset();
    t->status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long s = 0;
      auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), s);
      if (ec == std::errc() && p == code.data() + code.size()) t->status = s;
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && text::ascii_iequals(trim(line.substr(0, colon)), "content-length")) {
    t->content_length = read_length(trim(line.substr(colon + 1)));
    if (t->content_length && success(t->status) && *t->content_length > t->request->max_bytes) {
      t->too_large = true;
      return 0;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!success(t->status)) {
    // No byte of an error answer is kept or counted.
    t->status_refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The cap counts as the bytes arrive, whether they are kept in memory or in a file.
  if (n > t->request->max_bytes - t->received) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->request->sink) {
    if (auto put = t->request->sink(reinterpret_cast<const std::uint8_t*>(data), n); !put) {
      t->sink_failed = std::move(put.error());
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->body.insert(t->body.end(), data, data + n);
  }
  if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(n, t->content_length);
  return n;
}

// Called by libcurl at least once a second, also while nothing arrives. A transfer has stalled
// when, over the last window (or a little more), it averaged less than the rate: a trickle that
// moves a few bytes now and then is given up on as surely as one that moves none.
int on_progress(void* user, curl_off_t, curl_off_t now_signed, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto& low = *t->request->low_speed;
  const auto at = std::chrono::steady_clock::now();
  const auto now = static_cast<std::uint64_t>(std::max<curl_off_t>(now_signed, 0));
  // A redirect starts the count again.
  if (now < t->last_bytes || t->samples.empty()) {
    t->samples.clear();
    t->samples.emplace_back(at, now);
  }
  t->last_bytes = now;
  if (at - t->samples.back().first >= low.window / 8) t->samples.emplace_back(at, now);
  if (at - t->samples.front().first < low.window) return 0;
  // The newest sample at least a window old.
  while (t->samples.size() > 1 && at - t->samples[1].first >= low.window) t->samples.pop_front();
  const auto [since, bytes_then] = t->samples.front();
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - since).count();
  const std::uint64_t moved = now - std::min(now, bytes_then);
  if (moved * 1000 < low.bytes_per_second * static_cast<std::uint64_t>(elapsed_ms)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// What went wrong with a transfer, said in this program's words: the network library's own are
// written for programmers, and a user reads these. One that found no server to talk to is a
// sentence that follows kServerUnreachable; any other completes "... could not be read: ".
std::string_view unreachable_because(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "Its name could not be looked up: check the network connection.";
    case CURLE_COULDNT_RESOLVE_PROXY: return "The proxy's name could not be looked up: check the proxy settings.";
    default: return "It did not accept a connection.";
  }
}

std::string_view failed_because(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return "the transfer took too long";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return "the server's certificate could not be verified";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_USE_SSL_FAILED: return "no secure connection could be made";
    case CURLE_TOO_MANY_REDIRECTS: return "the server redirected too many times";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "the connection broke off";
    case CURLE_OUT_OF_MEMORY: return "the computer ran out of memory";
    default: return "the transfer failed";
  }
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

std::expected<HttpAnswer, std::string> https_get(const HttpRequest& request, const Plugin::OnChunk& on_chunk) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Refused before libcurl sees it, so no request of another scheme is ever made.
  if (request.url.size() < 8 || !text::ascii_iequals(std::string_view(request.url).substr(0, 8), "https://")) {
    return std::unexpected(std::string("the address is not https"));
  }
  // The TLS library keeps state per thread; the threads of the blocking pool outlive a request
  // and may be left running when the process ends, so it goes when the request is done (after the handle below).
  struct ThreadStop {
    ~ThreadStop() { OPENSSL_thread_stop(); }
  } thread_stop;
  Easy easy;
  if (!easy.h) return std::unexpected(std::string("the network library could not start"));
  Transfer t;
  t.request = &request;
  t.on_chunk = &on_chunk;
  for (const auto& h : request.headers) easy.headers = curl_slist_append(easy.headers, h.c_str());

  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.low_speed) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  t.samples.emplace_back(std::chrono::steady_clock::now(), 0);
  CURLcode rc = curl_easy_perform(h);
  if (t.too_large) return std::unexpected(request.too_large);
  if (t.sink_failed) return std::unexpected(std::move(*t.sink_failed));
  if (t.stalled) return std::unexpected(request.stalled.empty() ? std::string("the transfer stalled") : request.stalled);
  if (t.status_refused || (rc == CURLE_OK && !success(t.status))) {
    return HttpAnswer{t.status, {}};
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return std::unexpected(std::string("a redirect left https"));
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT)
    return std::unexpected(std::string(kServerUnreachable) + " " + std::string(unreachable_because(rc)));
  if (rc != CURLE_OK) return std::unexpected(std::string(failed_because(rc)));
  return HttpAnswer{t.status, std::move(t.body)};
}

}  // namespace updater
