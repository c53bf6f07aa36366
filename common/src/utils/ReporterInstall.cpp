#include "velmora/sentry/ReporterInstall.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "velmora/build_info/BuildInfo.h"
#include "velmora/logging/ReportClient.h"

namespace velmora::sentry {

namespace {

// The installed reporter and the statements delivering to each reporter right now. The log
// system's slot holds the one bridge below whenever a reporter is installed; its slot lock is
// held only while the slot is read, so a statement may still be about to deliver after its
// reporter has been taken out. The bridge delivers only to the reporter active at that moment,
// and uninstall_reporter waits for the count of its reporter to drop to zero.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable idle;
    SentryClient* active = nullptr;
    std::map<const SentryClient*, std::size_t> running;

    SentryClient* enter() {
        const std::lock_guard lock(mutex);
        if (active != nullptr) {
            ++running[active];
        }
        return active;
    }

    void leave(SentryClient& client) {
        const std::lock_guard lock(mutex);
        const auto entry = running.find(&client);
        if (--entry->second == 0) {
            running.erase(entry);
            idle.notify_all();
        }
    }

    void wait_idle(std::unique_lock<std::mutex>& lock, const SentryClient& client) {
        idle.wait(lock, [&] { return running.find(&client) == running.end(); });
    }
};

// Never destroyed: statements can end during static destruction.
Deliveries& deliveries() {
    static Deliveries& instance = *new Deliveries;
    return instance;
}

class Delivery {
public:
    Delivery() : client_(deliveries().enter()) {}
    ~Delivery() {
        if (client_ != nullptr) {
            deliveries().leave(*client_);
        }
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // The reporter delivered to, or null when none is installed.
    SentryClient* client() const { return client_; }

private:
    SentryClient* client_;
};

// What the log system's slot holds while a reporter is installed. Never destroyed, so a
// statement that read the slot just before an uninstall still reaches a live object.
class ReporterBridge final : public logging::ReportClient {
public:
    void add_breadcrumb(logging::ReportBreadcrumb&& crumb) override {
        const Delivery delivery;
        if (SentryClient* const client = delivery.client()) {
            Breadcrumb breadcrumb;
            breadcrumb.level = std::move(crumb.level);
            breadcrumb.timestamp = crumb.timestamp;
            breadcrumb.message = std::move(crumb.message);
            breadcrumb.category = std::move(crumb.category);
            breadcrumb.type = std::move(crumb.type);
            client->add_breadcrumb(std::move(breadcrumb));
        }
    }

    void report(std::string_view text) override {
        const Delivery delivery;
        if (SentryClient* const client = delivery.client()) {
            client->report(std::string(text));
        }
    }
};

ReporterBridge& bridge() {
    static ReporterBridge& instance = *new ReporterBridge;
    return instance;
}

}  // namespace

std::string default_store_url() {
    return "https://" + build_info.report_host + "/api/" + build_info.report_project_id + "/store/";
}

void install_reporter(SentryClient& client) {
    Deliveries& registry = deliveries();
    SentryClient* previous = nullptr;
    {
        const std::lock_guard lock(registry.mutex);
        previous = registry.active;
        registry.active = &client;
    }
    {
        const std::lock_guard lock(logging::current_client_mutex);
        logging::current_client = &bridge();
    }
    if (previous != nullptr && previous != &client) {
        std::unique_lock lock(registry.mutex);
        registry.wait_idle(lock, *previous);
    }
}

void uninstall_reporter(SentryClient& client) {
    Deliveries& registry = deliveries();
    std::unique_lock lock(registry.mutex);
    if (registry.active == &client) {
        {
            const std::lock_guard slot_lock(logging::current_client_mutex);
            if (logging::current_client == &bridge()) {
                logging::current_client = nullptr;
            }
        }
        registry.active = nullptr;
    }
    registry.wait_idle(lock, client);
}

SentryClient* installed_reporter() {
    {
        const std::lock_guard lock(logging::current_client_mutex);
        if (logging::current_client != &bridge()) {
            return nullptr;
        }
    }
    Deliveries& registry = deliveries();
    const std::lock_guard lock(registry.mutex);
    return registry.active;
}

}  // namespace velmora::sentry
