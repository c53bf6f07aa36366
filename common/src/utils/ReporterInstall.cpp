#include "utils/ReporterInstall.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "build/BuildInfo.h"
#include "logging/ReportClient.h"

namespace velmora::sentry {

namespace {

// The statements delivering to each reporter right now. The log system's slot lock is held
// only while the slot is read, so a statement may still be about to deliver to a reporter
// that has just been taken out of the slot; the entry points below check here first and
// uninstall_reporter waits for the count of its reporter to drop to zero.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable idle;
    SentryClient* active = nullptr;
    std::map<const SentryClient*, std::size_t> running;

    bool enter(SentryClient& client) {
        const std::lock_guard lock(mutex);
        if (active != &client) {
            return false;
        }
        ++running[&client];
        return true;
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
    explicit Delivery(SentryClient& client) : client_(client), entered_(deliveries().enter(client)) {}
    ~Delivery() {
        if (entered_) {
            deliveries().leave(client_);
        }
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    explicit operator bool() const { return entered_; }

private:
    SentryClient& client_;
    bool entered_;
};

void add_breadcrumb_entry(SentryClient& client, Breadcrumb&& breadcrumb) {
    if (const Delivery delivery{client}) {
        client.add_breadcrumb(std::move(breadcrumb));
    }
}

void report_entry(SentryClient& client, std::string_view text) {
    if (const Delivery delivery{client}) {
        client.report(std::string(text));
    }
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
        logging::current_client = &client;
        logging::current_client_operations = {&add_breadcrumb_entry, &report_entry};
    }
    if (previous != nullptr && previous != &client) {
        std::unique_lock lock(registry.mutex);
        registry.wait_idle(lock, *previous);
    }
}

void uninstall_reporter(SentryClient& client) {
    {
        const std::lock_guard lock(logging::current_client_mutex);
        if (logging::current_client == &client) {
            logging::current_client = nullptr;
            logging::current_client_operations = {};
        }
    }
    Deliveries& registry = deliveries();
    std::unique_lock lock(registry.mutex);
    if (registry.active == &client) {
        registry.active = nullptr;
    }
    registry.wait_idle(lock, client);
}

SentryClient* installed_reporter() {
    const std::lock_guard lock(logging::current_client_mutex);
    return logging::current_client;
}

}  // namespace velmora::sentry
