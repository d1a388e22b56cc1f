#include "zivara/cloud/client/http.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/cloud/client/plain_http.hpp"
#include "zivara/net_profile/curl_lib.hpp"
#include "zivara/net_profile/curl_tls.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/ws/tls.hpp"

namespace wevi_zivara::cloud {

std::expected<std::string_view, std::string> HttpResponse::text() const {
  if (body_error) return std::unexpected(*body_error);
  return std::string_view(body);
}

std::expected<HttpHeader, HttpError> make_header(std::string name, std::string value, bool sensitive) {
  const auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; };
  if (name.empty() || bad(name) || name.find(':') != std::string::npos || bad(value)) {
    vault::secure_zero(value);
    return std::unexpected(HttpError{HttpErrorKind::build, "invalid HTTP header value"});
  }
  return HttpHeader{std::move(name), std::move(value), sensitive};
}

std::expected<HttpHeader, HttpError> bearer_header(std::string_view token) {
  return make_header("Authorization", "Bearer " + std::string(token), true);
}

namespace {

// A token or a password in a header, the URL or the body.
bool carries_secret(const HttpRequest& r) {
  return r.secret || std::any_of(r.headers.begin(), r.headers.end(), [](const HttpHeader& h) { return h.sensitive; });
}

// Sensitive headers, and a secret URL and body, wiped.
void wipe_secrets(HttpRequest& r) {
  for (auto& h : r.headers)
    if (h.sensitive) vault::secure_zero(h.value);
  if (r.secret) {
    vault::secure_zero(r.url);
    if (r.body) vault::secure_zero(*r.body);
  }
}

// The caller's completion, type-erased, with the work of its executor held.
struct Completion {
  virtual ~Completion() = default;
  // Posts the result to the caller's executor; `keep` is released there.
  virtual void complete(HttpResult result, std::shared_ptr<void> keep) = 0;
  // Hands over the caller's handler and work, for their context to release as it ends.
  virtual std::shared_ptr<void> take() = 0;
};

// The completions still waiting on a driving thread for one execution context.
struct WaitingCompletions {
  std::mutex mutex;
  std::unordered_set<Completion*> waiting;
};

// A context that ends while requests of its callers are still in flight (the
// program or a test stopping while the cloud is slow) takes their handlers back
// as it shuts down, while it can still run their unwinding; a late answer then
// finds nothing to post to, instead of a context that is gone.
class CompletionService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CompletionService(asio::execution_context& context) : service(context) {}
  const std::shared_ptr<WaitingCompletions> completions = std::make_shared<WaitingCompletions>();

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<void>> taken;
    {
      std::lock_guard lock(completions->mutex);
      for (Completion* c : completions->waiting) taken.push_back(c->take());
      completions->waiting.clear();
    }
    // Released here, outside the lock: a handler's end posts its frames' unwinding.
  }
};

// The client's share that came with an answer nobody waits for any more: never
// released on the driving thread (its last share would end that thread's client
// under it), so a short thread of its own drops it; kept for good if none starts.
void release_off_driving_thread(std::shared_ptr<void> keep) {
  auto* held = new std::shared_ptr<void>(std::move(keep));
  try {
    std::thread([held] { delete held; }).detach();
  } catch (...) {
    // Kept: releasing it here could end the client on its own thread.
  }
}

// A CURLOPT_SSL_CTX_FUNCTION, which libcurl calls only when it makes a TLS connection: the
// process's shared TLS settings, whose trust store (the system bundle, tens of milliseconds to
// read) is built on the first such call, not when a client starts, so that a plain "http://"
// cloud and a command that sends nothing never read it. When they cannot be built, libcurl's
// own settings stay.
CURLcode apply_process_tls(CURL* curl, void* ssl_ctx, void*) {
  const auto tls = ws::tls_client_config();
  if (!tls) return CURLE_OK;
  return net_profile::apply_shared_tls(curl, ssl_ctx, const_cast<ws::TlsClientConfig*>(tls->get()));
}

// The executor is held only as one that tracks work: the caller's context may
// end as soon as that work is released, so no other copy of it (a strand's
// would outlive the context that owns it) may be left on the driving thread.
template <class Handler>
struct CompletionFor final : Completion {
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<const asio::associated_executor_t<Handler>&>(),
                                                     asio::execution::outstanding_work.tracked))>;
  // The handler is declared after the work, so that it is released before it.
  struct Held {
    Tracked work;
    Handler handler;
  };

  explicit CompletionFor(Handler h) {
    Tracked work = asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
    waiting = asio::use_service<CompletionService>(asio::query(work, asio::execution::context)).completions;
    held.emplace(Held{std::move(work), std::move(h)});
    std::lock_guard lock(waiting->mutex);
    waiting->waiting.insert(this);
  }
  ~CompletionFor() override {
    std::lock_guard lock(waiting->mutex);
    waiting->waiting.erase(this);
  }
  void complete(HttpResult result, std::shared_ptr<void> keep) override {
    std::unique_lock lock(waiting->mutex);
    if (!held) {  // the context has ended
      lock.unlock();
      release_off_driving_thread(std::move(keep));
      return;
    }
    // Under the lock, so that the context can't end between the check and the post.
    asio::post(held->work, [h = std::move(held->handler), r = std::move(result), keep = std::move(keep)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
    // Last: post's own copies are gone, and a strand lets go of its state before its work.
    held.reset();
    waiting->waiting.erase(this);
  }
  // Called with the lock held.
  std::shared_ptr<void> take() override {
    if (!held) return nullptr;
    auto out = std::make_shared<Held>(std::move(*held));
    held.reset();
    return out;
  }
  std::shared_ptr<WaitingCompletions> waiting;
  std::optional<Held> held;
};

HttpError classify(CURLcode code, const char* detail) {
  std::string text = net_profile::curl_error_text(code, detail);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return {HttpErrorKind::connect, std::move(text)};
    case CURLE_OPERATION_TIMEDOUT:
      return {HttpErrorKind::timeout, std::move(text)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {HttpErrorKind::build, std::move(text)};
    default:
      return {HttpErrorKind::transfer, std::move(text)};
  }
}

}  // namespace

// One client: its settings, its multi handle and the thread that drives it.
// The multi handle, its easy handles and the transfer table are touched only
// on that thread; other threads hand it commands and wake it.
class HttpClientCore {
 public:
  struct Transfer {
    std::shared_ptr<HttpClientCore> owner;  // moved into the completion: never released here
    std::unique_ptr<Completion> completion;
    HttpRequest request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpResponse response;
    bool too_large = false;
    char detail[CURL_ERROR_SIZE] = "";
  };

  explicit HttpClientCore(HttpClientSettings settings) : settings_(std::move(settings)) {}
  ~HttpClientCore() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (multi_) curl_->curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    if (multi_) curl_->curl_multi_cleanup(multi_);
  }

  bool start() {
    curl_ = net_profile::CurlLib::get();
    if (!curl_) return false;
    multi_ = net_profile::multi_init_cloexec(*curl_);
    if (!multi_) return false;
    if (settings_.tuned &&
        curl_->curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings_.max_idle_connections) != CURLM_OK)
      return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      return false;
    }
    return true;
  }

  const HttpClientSettings& settings() const { return settings_; }

  void submit(std::shared_ptr<Transfer> t) {
    command([this, t = std::move(t)]() mutable { add(std::move(t)); });
  }
  void cancel(std::weak_ptr<Transfer> w) {
    command([this, w = std::move(w)] {
      if (auto t = w.lock()) finish(t, std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled"}));
    });
  }

 private:
  void command(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(f));
    }
    curl_->curl_multi_wakeup(multi_);
  }

  void run() {
    pthread_setname_np(pthread_self(), settings_.direct ? "wevi-http-direct" : "wevi-http");
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        todo.swap(commands_);
      }
      for (auto& f : todo) f();
      int running = 0;
      curl_->curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_->curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = transfers_.find(msg->easy_handle);
        if (it == transfers_.end()) continue;
        auto t = it->second;
        finish(t, result_of(*t, msg->data.result));
      }
      curl_->curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Stopping: every transfer still here belongs to a caller whose frames are going away.
    for (auto& [easy, t] : transfers_) release(*t);
    transfers_.clear();
  }

  void add(std::shared_ptr<Transfer> t) {
    t->easy = curl_->curl_easy_init();
    if (!t->easy || !configure(*t)) {
      finish_unadded(t, HttpError{HttpErrorKind::build, "HTTP request could not be prepared"});
      return;
    }
    if (curl_->curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      finish_unadded(t, HttpError{HttpErrorKind::build, "HTTP request could not be started"});
      return;
    }
    transfers_.emplace(t->easy, t);
  }

  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->response.body.size() + n > kMaxBodyBytes) {
      t->too_large = true;
      return 0;  // ends the transfer
    }
    t->response.body.append(data, n);
    return n;
  }

  bool configure(Transfer& t) {
    CURL* c = t.easy;
    for (const auto& h : t.request.headers) {
      const std::string line = h.name + ": " + h.value;
      curl_slist* next = curl_->curl_slist_append(t.headers, line.c_str());
      if (!next) return false;
      t.headers = next;
    }
    if (t.request.body) {
      curl_slist* next = curl_->curl_slist_append(t.headers, ("Content-Type: " + t.request.content_type).c_str());
      if (!next) return false;
      t.headers = next;
    }
    // No "Expect: 100-continue" pause before a body.
    if (curl_slist* next = curl_->curl_slist_append(t.headers, "Expect:"))
      t.headers = next;
    else
      return false;
    const auto& s = settings_;
    bool ok = curl_->curl_easy_setopt(c, CURLOPT_URL, t.request.url.c_str()) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &net_profile::open_cloexec_socket) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.detail) == CURLE_OK &&
              curl_->curl_easy_setopt(c, CURLOPT_PRIVATE, &t) == CURLE_OK;
    if (t.request.body) {
      ok = ok &&
           curl_->curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body->size())) ==
               CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.request.body->data()) == CURLE_OK;
    }
    // Any method but GET sends a body, an empty one when none is given.
    if (t.request.method != "GET" && !t.request.body) {
      ok = ok && curl_->curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    }
    if (t.request.method != "GET" && t.request.method != "POST")
      ok = ok && curl_->curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.request.method.c_str()) == CURLE_OK;
    const auto total = t.request.timeout.value_or(s.total_timeout);
    if (s.tuned) {
      ok = ok && curl_->curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())) == CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count())) ==
               CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_timeout.count())) == CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L) == CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str()) == CURLE_OK;
      if (s.direct)
        ok = ok && curl_->curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_->curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
    } else if (t.request.timeout) {
      ok = ok && curl_->curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())) == CURLE_OK;
    }
    return ok && curl_->curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &apply_process_tls) == CURLE_OK;
  }

  HttpResult result_of(Transfer& t, CURLcode code) {
    long status = 0;
    curl_->curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      if (code == CURLE_OK) return std::unexpected(HttpError{HttpErrorKind::transfer, "no HTTP status received", true});
      HttpError e = classify(code, t.detail);
      // Past the connecting stage (the time until the transfer began is known) the
      // request went out, in part or whole.
      curl_off_t began_us = 0;
      curl_->curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &began_us);
      e.maybe_delivered = e.kind == HttpErrorKind::transfer || (e.kind == HttpErrorKind::timeout && began_us > 0);
      return std::unexpected(std::move(e));
    }
    HttpResponse r = std::move(t.response);
    r.status = status;
    if (t.too_large) {
      r.body.clear();
      r.body_error = std::string(kBodyTooLarge);
    } else if (code != CURLE_OK) {
      r.body_error = classify(code, t.detail).message;
    }
    return r;
  }

  void release(Transfer& t) {
    if (t.easy) {
      curl_->curl_multi_remove_handle(multi_, t.easy);
      curl_->curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headers) {
      for (curl_slist* l = t.headers; l; l = l->next)
        vault::secure_zero(l->data, std::char_traits<char>::length(l->data));
      curl_->curl_slist_free_all(t.headers);
      t.headers = nullptr;
    }
    wipe_secrets(t.request);
  }

  void finish_unadded(const std::shared_ptr<Transfer>& t, HttpError e) {
    release(*t);
    deliver(*t, std::unexpected(std::move(e)));
  }

  void finish(const std::shared_ptr<Transfer>& t, HttpResult r) {
    auto it = transfers_.find(t->easy);
    if (it == transfers_.end()) return;  // already finished
    transfers_.erase(it);
    release(*t);
    deliver(*t, std::move(r));
  }

  // The completion carries the transfer's share of this client to the caller's executor, so
  // that a client is never released by its own driving thread.
  static void deliver(Transfer& t, HttpResult r) {
    if (auto completion = std::move(t.completion)) completion->complete(std::move(r), std::move(t.owner));
  }

  HttpClientSettings settings_;
  const net_profile::CurlLib* curl_ = nullptr;  // set by start()
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::function<void()>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

HttpClient HttpClient::make(const HttpClientSettings& settings) {
  auto core = std::make_shared<HttpClientCore>(settings);
  if (core->start()) return HttpClient(std::move(core));
  HttpClientSettings plain;
  plain.direct = false;
  plain.tuned = false;
  auto fallback = std::make_shared<HttpClientCore>(plain);
  if (fallback->start()) return HttpClient(std::move(fallback));
  const char* why = net_profile::CurlLib::get() ? "" : net_profile::CurlLib::load_error();
  std::fprintf(stderr, "fatal: the HTTP client could not be built%s%s\n", *why ? ": " : "", why);
  std::abort();
}

const HttpClientSettings& HttpClient::settings() const { return core_->settings(); }

namespace {

// Starts a transfer for the awaiting caller; its cancellation removes the transfer.
struct StartTransfer {
  std::shared_ptr<HttpClientCore> core;
  template <class Handler>
  void operator()(Handler handler, HttpRequest request) const {
    auto t = std::make_shared<HttpClientCore::Transfer>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    t->owner = core;
    t->request = std::move(request);
    t->completion = std::make_unique<CompletionFor<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign(
          [core = core, w = std::weak_ptr<HttpClientCore::Transfer>(t)](asio::cancellation_type) { core->cancel(w); });
    }
    core->submit(std::move(t));
  }
};

}  // namespace

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  // A token or password never goes in clear to another machine, whichever call made the
  // request and wherever its address came from.
  if (carries_secret(request))
    if (auto refusal = plain_http_token_refusal(request.url)) {
      wipe_secrets(request);
      co_return std::unexpected(HttpError{HttpErrorKind::build, std::move(*refusal)});
    }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      StartTransfer{core_}, asio::use_awaitable, std::move(request));
}

}  // namespace wevi_zivara::cloud
