#include "velmora/sentry/SentryAPI.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "velmora/logging/Log.h"
#include "velmora/net/NetQueue.h"
#include "velmora/serialization/Reader.h"
#include "velmora/serialization/Writer.h"

namespace velmora::sentry {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// How many of a reporter's events are under way (waiting in the queue or in flight), and how
// many error reports were dropped while that was the limit.
class Backlog {
public:
    explicit Backlog(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    // One event's place in the backlog: held from the report until its request has ended.
    class Place {
    public:
        explicit Place(std::shared_ptr<Backlog> backlog) : backlog_(std::move(backlog)) {}
        Place(Place&&) noexcept = default;
        Place& operator=(Place&&) = delete;
        ~Place() { release(); }
        void release() noexcept {
            if (backlog_) {
                backlog_->leave();
                backlog_.reset();
            }
        }

    private:
        std::shared_ptr<Backlog> backlog_;
    };

    // A place for one more event, or none (and the report counted as dropped) when full.
    static std::optional<Place> enter(const std::shared_ptr<Backlog>& backlog) {
        const std::lock_guard lock(backlog->mutex_);
        if (backlog->under_way_ >= backlog->limit_) {
            ++backlog->dropped_;
            return std::nullopt;
        }
        ++backlog->under_way_;
        return Place(backlog);
    }

private:
    void leave() noexcept {
        std::uint64_t dropped = 0;
        {
            const std::lock_guard lock(mutex_);
            --under_way_;
            if (under_way_ == 0) {
                dropped = std::exchange(dropped_, 0);
            }
        }
        if (dropped > 0) {
            VELMORA_LOG(Warning) << dropped << " error reports dropped: " << limit_
                                 << " events were already waiting to be sent.";
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::size_t under_way_ = 0;
    std::uint64_t dropped_ = 0;
};

namespace {

// The level names the service knows for a breadcrumb: the reporter's own "exception" is an
// error there, and a level it does not know at all is shown as the default, "info".
std::string service_level(const std::string& level) {
    if (level == "exception") {
        return "error";
    }
    if (level == "debug" || level == "info" || level == "warning" || level == "error" || level == "fatal") {
        return level;
    }
    return "info";
}

// The response handler of one event's request. It runs on the queue's worker thread only. It
// shares the reporter's pause and backlog, so it stays valid when the reporter is destroyed
// first.
class SentryHandler final : public net::NetHandler {
public:
    SentryHandler(std::shared_ptr<std::atomic<std::int64_t>> pause, Backlog::Place place)
        : pause_(std::move(pause)), place_(std::move(place)) {}

    net::NetFinalize finalize(net::NetRequest& request) override {
        // The event's place is given up when its request ends, whether or not this is called
        // (a request the queue ends without its handler gives it up with the handler).
        place_.release();
        const net::NetResponse& response = request.response;
        const bool limits_used = apply_rate_limits(response);
        if (response.result == net::NetResult::SUCCESS) {
            if (parse_response(body_)) {
                return net::NetFinalize::FINALIZED;
            }
            VELMORA_LOG(Error) << "Deserialization failed";
            return net::NetFinalize::FAILED;
        }
        if (too_large_ && response.status != 413 && response.status != 429 && response.status != 503) {
            return net::NetFinalize::FAILED;  // the one line about it is written
        }
        switch (response.status) {
        case 413:
            VELMORA_LOG(Error) << "Payload too large response.";
            return net::NetFinalize::FAILED;
        case 429:
        case 503:
            // The service's quota limits, when it sent them, replace its Retry-After.
            if (!limits_used) {
                const std::int64_t now = now_ms();
                close_pause(response.status, now,
                            retry_after_pause_seconds(find_header(response.headers, "Retry-After"), now));
            }
            return net::NetFinalize::FAILED;
        default:
            VELMORA_LOG(Error) << response.status << ' ' << response.error;
            return net::NetFinalize::FAILED;
        }
    }

    std::int32_t write(net::NetRequest& request, const char* data, std::size_t size) override {
        // A pause that began while this answer was on its way stops the transfer.
        if (pause_->load() >= now_ms()) {
            request.abort_requested.exchange(1);
        }
        // An answer is a short document: past the limit the transfer stops and nothing of it is
        // read as an answer.
        if (size > max_answer_bytes - body_.size()) {
            too_large_ = true;
            VELMORA_LOG(Error) << "Answer too large: more than " << max_answer_bytes << " bytes; transfer stopped.";
            return 1;
        }
        body_.append(data, size);
        return 0;
    }

    void progress(net::NetRequest&, std::int64_t, std::int64_t) override {}

private:
    // Applies an X-Sentry-Rate-Limits header of the answer: true when it holds any well-formed
    // limit (whether or not one of them covers error events).
    bool apply_rate_limits(const net::NetResponse& response) {
        const std::optional<std::string> header = find_header(response.headers, "X-Sentry-Rate-Limits");
        if (!header) {
            return false;
        }
        const std::int64_t now = now_ms();
        const RateLimits limits = read_rate_limits(*header, now);
        if (limits.error_pause_seconds) {
            close_pause(response.status, now, *limits.error_pause_seconds);
        }
        return limits.any;
    }

    void close_pause(std::int32_t status, std::int64_t now, std::int64_t seconds) {
        pause_->store(now + 1000 * seconds);
        VELMORA_LOG(Info) << "Rate limiting activated (" << status << "). Instructed to back off for " << seconds
                          << " seconds.";
    }

    std::shared_ptr<std::atomic<std::int64_t>> pause_;
    Backlog::Place place_;
    std::string body_;
    bool too_large_ = false;
};

}  // namespace

SentryClient::SentryClient(ReporterSettings settings)
    : pause_(std::make_shared<std::atomic<std::int64_t>>(0)),
      backlog_(std::make_shared<Backlog>(settings.max_backlog)),
      public_key(std::move(settings.public_key)),
      store_url(std::move(settings.store_url)),
      enabled(settings.enabled),
      queue(settings.queue),
      rate_limited_until(*pause_),
      scrub_list_(std::move(settings.scrub_list)) {
    if (!settings.release.empty()) {
        event_.release = std::move(settings.release);
    }
    event_.platform = settings.platform.empty() ? std::string(default_platform) : std::move(settings.platform);
    for (auto& [name, value] : settings.tags) {
        event_.tags->push_back({std::move(name), std::move(value)});
    }
    event_.extra = std::move(settings.extra);
}

SentryClient::~SentryClient() = default;

std::string SentryClient::scrub(std::string_view text) const {
    std::vector<std::string> entries;
    {
        const std::lock_guard lock(scrub_mutex_);
        entries = scrub_list_;
    }
    return scrub_text(text, entries);
}

void SentryClient::set_scrub_list(std::vector<std::string> entries) {
    const std::lock_guard lock(scrub_mutex_);
    scrub_list_ = std::move(entries);
}

void SentryClient::add_breadcrumb(Breadcrumb breadcrumb) {
    std::string message = scrub(*breadcrumb.message);
    breadcrumb.message = std::move(message);
    breadcrumb.level = service_level(*breadcrumb.level);
    const std::lock_guard lock(event_mutex_);
    std::vector<Breadcrumb>& history = (*event_.breadcrumbs)["values"];
    if (history.size() < max_breadcrumbs) {
        history.push_back(std::move(breadcrumb));
        return;
    }
    // Full: the new breadcrumb takes the place of the oldest. The history is put back into
    // oldest-first order (order_history) before anyone reads it, so that readers see exactly
    // the history with the oldest dropped, without moving 300 entries per breadcrumb.
    history[oldest_] = std::move(breadcrumb);
    oldest_ = (oldest_ + 1) % max_breadcrumbs;
}

void SentryClient::order_history() {
    if (oldest_ == 0) {
        return;
    }
    std::vector<Breadcrumb>& history = (*event_.breadcrumbs)["values"];
    std::rotate(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(oldest_), history.end());
    oldest_ = 0;
}

void SentryClient::prepare_event() {
    event_.event_id = make_event_id();
    event_.culprit->clear();
    event_.message->reset();
    event_.timestamp = now_seconds();
}

std::string SentryClient::compose_event(const std::string& text) {
    CulpritAndMessage composed = compose_culprit_and_message(text, scrub(text));
    const std::lock_guard lock(event_mutex_);
    order_history();
    prepare_event();
    event_.culprit = std::move(composed.culprit);
    event_.message = std::move(composed.message);
    return serialization::to_json_text(event_);
}

SentryEvent SentryClient::event_snapshot() {
    const std::lock_guard lock(event_mutex_);
    order_history();
    return event_;
}

void SentryClient::report(const std::string& text) {
    if (!enabled || queue == nullptr) {
        return;
    }
    if (now_ms() <= rate_limited_until.load()) {
        return;
    }
    std::optional<Backlog::Place> place = Backlog::enter(backlog_);
    if (!place) {
        return;
    }
    auto request = net::NetRequest::create(store_url);
    request->method = net::NetMethod::POST;
    request->set_content_type(std::string(event_content_type));
    request->headers["X-Sentry-Auth"] = auth_header(public_key, client_name);
    request->user_agent = std::string(client_name);
    request->timeout_ms = request_timeout_ms;
    request->set_handler(std::make_shared<SentryHandler>(pause_, std::move(*place)));
    request->body = compose_event(text);
    queue->submit(request);
    keep_submitted(std::move(request));
}

void SentryClient::keep_submitted(std::shared_ptr<net::NetRequest> request) {
    std::vector<std::shared_ptr<net::NetRequest>> finished;
    {
        const std::lock_guard lock(submitted_mutex_);
        // A count of 1 is this list's own reference: nobody else holds the request any more,
        // and nobody can take a new reference to it.
        const auto done =
            std::partition(submitted_.begin(), submitted_.end(), [](const auto& kept) { return kept.use_count() > 1; });
        finished.assign(std::make_move_iterator(done), std::make_move_iterator(submitted_.end()));
        submitted_.erase(done, submitted_.end());
        submitted_.push_back(std::move(request));
    }
    // `finished` is released here, outside the lock.
}

bool parse_response(const std::string& text) {
    serialization::ReadContext root{std::string(response_root_label)};
    const Json::Value json = serialization::parse_json(text.data(), text.size(), root);
    SentryResponse response;
    serialization::read_value(json, response, root);
    bool ok = true;
    // An answer may carry any number of members the reporter does not know; the log gets a few.
    std::size_t unknown = 0;
    for (const auto& [path, message] : root.errors()) {
        if (message == serialization::messages::unknown_key) {
            if (++unknown <= max_unknown_key_warnings) {
                VELMORA_LOG(Warning) << path << ": " << message;
            }
        } else {
            VELMORA_LOG(Error) << path << ": " << message;
            ok = false;
        }
    }
    if (unknown > max_unknown_key_warnings) {
        VELMORA_LOG(Warning) << "... and " << unknown - max_unknown_key_warnings << " more unknown keys";
    }
    return ok;
}

}  // namespace velmora::sentry
