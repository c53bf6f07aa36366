// The network queue against a plain libcurl multi program, in one run.
//
// Throughput: 2000 small POSTs to a local keep-alive server (cpp-httplib on 127.0.0.1), 8
// transfers at a time, through NetQueue (max_parallel 8) and through a minimal multi loop that
// keeps up to 8 easy handles running, each configured like the queue's transfers (so both put
// the same bytes on the wire and the same work into libcurl). The plain loop makes its passes
// as the queue's worker does: at most one new transfer per pass, while fewer than 8 ran after
// the previous pass, and a wait for activity only when nothing has ended and nothing more could
// start; so the ratio is the queue's own cost. Both keep their multi handle, and so their
// connections, for the whole run, and both have sent one batch before the first measured one,
// so no measured batch opens connections.
//
//   QueueAgainstPlain/S/C  the two in alternating batches within one benchmark (the one first
//                      in odd iterations, the other in even ones), each batch timed on its own;
//                      counters: queue_per_s and plain_per_s (medians of the batch rates),
//                      ratio (queue median / plain median) and pair_ratio (median of the ratios
//                      of the two batches of one iteration). Run it with repetitions and read
//                      the medians:
//                        net_bench --benchmark_filter=QueueAgainstPlain --benchmark_repetitions=5
//                      S 0: the statements go to a sink that drops them; S 1: to the real log
//                      file sink (updateLog.txt in a scratch folder, each line written and
//                      flushed as it comes). C 0: the bare plain loop; goals: ratio at least
//                      0.95 (S 0) and 0.90 (S 1). C 1: the constrained plain loop (below), which
//                      does for each request what the queue's contract makes it do; the ratio
//                      against it is the cost of the queue's machinery alone.
//   QueuePosts, PlainMultiPosts, ConstrainedPlainPosts  the same batches, one program per
//                      benchmark (dropping sink); under valgrind --tool=callgrind
//                      --separate-threads=yes they give reproducible instruction counts of the
//                      worker thread and of the plain loop's thread.
//
// Statements: the queue makes three per request here (start, peer address, finish) with their
// full text. The bare plain loop makes none; the constrained one makes the same three.
//
// What the queue's contract costs per request and a bare loop leaves out: the three
// statements; the answer's headers, kept in an ordered map of strings (a node and usually a
// value allocation per header line); the request object built, handed over and destroyed
// inside the timed batch, with its completion (std::promise: a futex wake-up per fulfilment,
// which glibc's call_once makes whether or not anyone waits). Transfers whose requests send
// the same headers share one header list, as the plain loop does.
//
// Waiting: the submitting thread waits for the last submitted request first; by the time that
// one is final nearly all others are, so the worker fulfils their completions without waking
// a waiting thread once per request (the error reporter, the queue's real submitter, never
// waits).
//
// Server: its listening socket takes a backlog of SOMAXCONN (cpp-httplib's own is 5, so that
// 8 connections opened at once could lose a SYN and wait a second for the retry), and it has a
// worker thread for every connection either client keeps open.
//
// Start latency: while one transfer is running (its server handler holds it open), a new
// request is submitted; the time from submit to the moment the server sees the new request is
// taken per iteration. The median is reported as median_ms. Goal: below 10 ms. The same is
// measured with curl_multi_wakeup disabled, which is how long a submission waits for the
// worker's 1000 ms pass without the wake-up.

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <httplib.h>

#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmora/filesystem/filesystem_posix.h"
#include "velmora/log_file/LogFile.h"
#include "velmora/logging/Log.h"
#include "velmora/logging/LogSystem.h"
#include "velmora/net/NetBindings.h"
#include "velmora/net/NetQueue.h"
#include "velmora/net/NetRequest.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::net::NetMethod;
using velmora::net::NetQueue;
using velmora::net::NetQueueSettings;
using velmora::net::NetRequest;
using velmora::net::NetResult;

constexpr int post_count = 2000;
constexpr int parallel = 8;
const std::string post_body = R"({"event_id":"0123456789abcdef0123456789abcdef","message":"benchmark"})";

class LocalServer {
public:
    LocalServer() {
        // More threads than either client ever keeps connections open: each keep-alive
        // connection holds one for as long as it lasts.
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_.set_socket_options([this](int socket) {
            const int yes = 1;
            setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);  // as cpp-httplib's default
            listening_socket_ = socket;
        });
        server_.set_keep_alive_max_count(1000000);
        server_.set_tcp_nodelay(true);  // answers are written in two pieces
        server_.Post("/post", [](const httplib::Request&, httplib::Response& res) {
            // A type the server does not compress: the run measures the clients, not brotli.
            res.set_content(R"({"id":"1"})", "application/octet-stream");
        });
        server_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            res.set_content("held", "text/plain");
        });
        server_.Get("/quick", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                last_arrival_ = Clock::now();
                ++arrivals_;
                changed_.notify_all();
            }
            res.set_content("quick", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // cpp-httplib listens with a backlog of 5; raise it on the same socket.
        if (listening_socket_ >= 0) {
            ::listen(listening_socket_, SOMAXCONN);
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LocalServer() {
        release();
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void wait_until_held(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_ >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void reset_hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = false;
    }
    Clock::time_point wait_for_arrival(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return arrivals_ >= count; });
        return last_arrival_;
    }

private:
    httplib::Server server_;
    int listening_socket_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
    int arrivals_ = 0;
    Clock::time_point last_arrival_;
};

// The queue's statements are formatted in full and dropped by a sink that does nothing,
// instead of piling up in the start-up sink's memory for the whole run.
void drop_log_lines() {
    velmora::logging::log_system->set_sink([](std::string_view) {});
}
const bool quiet_log = [] {
    drop_log_lines();
    return true;
}();

// The real log file sink, on updateLog.txt in a scratch folder (removed when the run ends).
class ScratchLogFile {
public:
    ScratchLogFile() {
        char folder[] = "/tmp/velmora-net-bench-XXXXXX";
        if (mkdtemp(folder) != nullptr) {
            folder_ = folder;
            velmora::logging::open_log_file(filesystem_, velmora::filesystem::parse_posix(folder_ + "/updateLog.txt"),
                                            false);
        }
        drop_log_lines();
    }
    ~ScratchLogFile() {
        if (!folder_.empty()) {
            std::remove((folder_ + "/updateLog.txt").c_str());
            ::rmdir(folder_.c_str());
        }
    }
    // Lines go to the file from here on; false when it could not be set up.
    bool use() {
        if (folder_.empty() || !velmora::logging::file_sink) {
            return false;
        }
        velmora::logging::log_system->set_sink(velmora::logging::file_sink);
        return true;
    }

private:
    velmora::filesystem::posix_filesystem filesystem_;
    std::string folder_;
};

ScratchLogFile& scratch_log_file() {
    static ScratchLogFile instance;
    return instance;
}

LocalServer& server() {
    static LocalServer instance;
    return instance;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Batches of POSTs through one queue, which lives as long as the runner: its worker and its
// connections stay, as a program keeps them.
class QueueRunner {
public:
    QueueRunner() : url_(server().url("/post")), queue_(settings()) {}

    // Returns false when a POST failed.
    bool run_batch() {
        std::vector<std::shared_ptr<NetRequest>> requests;
        std::vector<std::future<void>> done;
        requests.reserve(post_count);
        done.reserve(post_count);
        for (int i = 0; i < post_count; ++i) {
            auto request = NetRequest::create(url_);
            request->method = NetMethod::POST;
            request->set_content_type("application/json");
            request->body = post_body;
            done.push_back(request->completion.get_future());
            requests.push_back(request);
            queue_.submit(request);
        }
        // The last submitted first (see the top of this file).
        for (auto future = done.rbegin(); future != done.rend(); ++future) {
            future->wait();
        }
        return std::all_of(requests.begin(), requests.end(),
                           [](const auto& request) { return request->response.result == NetResult::SUCCESS; });
    }

private:
    static NetQueueSettings settings() {
        NetQueueSettings made;
        made.max_parallel = parallel;
        return made;
    }

    const std::string url_;
    NetQueue queue_;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
size_t keep_header(char*, size_t size, size_t count, void*) { return size * count; }
int no_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

struct Upload {
    size_t offset = 0;
    // What the queue owes every request by its contract, kept by the constrained plain loop:
    // the answer's headers and the completion.
    std::map<std::string, std::string> headers;
    std::promise<void> done;
};

// The queue's header rule: a status line starts another answer, a field is name, colon, value.
size_t store_header(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const size_t n = size * count;
    const std::string_view line(buffer, n);
    if (line.size() >= 5 && (line.compare(0, 5, "HTTP/") == 0 || line.compare(0, 5, "http/") == 0)) {
        upload->headers.clear();
        return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        upload->headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
    return n;
}

size_t read_body(char* buffer, size_t, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const size_t n = std::min(count, post_body.size() - upload->offset);
    std::memcpy(buffer, post_body.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// Batches of POSTs through a minimal multi loop on the calling thread, with one multi handle
// (and so its connections) for the runner's life.
//
// Constrained (`contract`): the loop also does what the queue's contract makes it do for every
// request and a bare loop leaves out: the three statements with the queue's texts (start, peer
// address, finish) through the log system, the answer's headers kept in a map as the response
// holds them, and a completion fulfilled.
class PlainRunner {
public:
    explicit PlainRunner(bool contract = false)
        : contract_(contract),
          url_(server().url("/post")),
          multi_(curl_multi_init()),
          headers_(curl_slist_append(curl_slist_append(nullptr, "Content-Type:application/json"), "Expect:")) {}
    ~PlainRunner() {
        curl_slist_free_all(headers_);
        curl_multi_cleanup(multi_);
    }
    PlainRunner(const PlainRunner&) = delete;
    PlainRunner& operator=(const PlainRunner&) = delete;

    // Returns false when a POST failed.
    bool run_batch() {
        int started = 0;
        int finished = 0;
        int running = 0;
        int failed = 0;
        std::vector<Upload> uploads(post_count);
        while (finished < post_count) {
            // One pass as the queue's worker makes it: at most one new transfer, while fewer
            // than `parallel` run (by the count of the previous curl_multi_perform).
            int expected = running;
            if (started < post_count && running < parallel) {
                CURL* easy = curl_easy_init();
                // The same transfer as the queue's (its options, without the queue): HTTP/1.1,
                // every content encoding offered, the body uploaded under the method name
                // POST without "Expect: 100-continue", the low-speed and connect limits, at most
                // 10 redirects, the cookie engine and a progress callback.
                curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
                curl_easy_setopt(easy, CURLOPT_USERAGENT, "velmora-net/1.0");
                curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
                curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 30L);
                curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
                curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
                curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
                curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
                curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &no_progress);
                curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
                Upload& upload = uploads[static_cast<size_t>(started)];
                if (contract_) {
                    VELMORA_LOG(Info) << "NetQueue: Starting net action " << url_;
                    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &store_header);
                    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &upload);
                    curl_easy_setopt(easy, CURLOPT_PRIVATE, &upload);
                } else {
                    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &keep_header);
                }
                curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
                curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
                curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
                curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
                curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "POST");
                curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body);
                curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
                curl_easy_setopt(easy, CURLOPT_INFILESIZE, static_cast<long>(post_body.size()));
                curl_multi_add_handle(multi_, easy);
                ++started;
                ++expected;
            }
            curl_multi_perform(multi_, &running);
            // Waits only when nothing has ended and nothing more could start, as the queue.
            if (running >= expected && running > 0 && (running >= parallel || started == post_count)) {
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            }
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    long status = 0;
                    curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                    failed += message->data.result != CURLE_OK || status != 200;
                    if (contract_) {
                        char* ip = nullptr;
                        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIMARY_IP, &ip);
                        VELMORA_LOG(Info)
                            << "NetQueue: Primary ip: " << (ip != nullptr ? ip : "") << ", Host: 127.0.0.1";
                        VELMORA_LOG(Info) << "NetQueue: Action finished: " << url_;
                        char* user = nullptr;
                        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
                        reinterpret_cast<Upload*>(user)->done.set_value();
                    }
                    curl_multi_remove_handle(multi_, message->easy_handle);
                    curl_easy_cleanup(message->easy_handle);
                    ++finished;
                }
            }
        }
        return failed == 0;
    }

private:
    const bool contract_;
    const std::string url_;
    CURLM* const multi_;
    curl_slist* const headers_;
};

template <typename Runner>
void run_posts(benchmark::State& state) {
    Runner runner;
    if (!runner.run_batch()) {  // opens the connections before the first measured batch
        state.SkipWithError("a POST failed");
        return;
    }
    for (auto _ : state) {
        if (!runner.run_batch()) {
            state.SkipWithError("a POST failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * post_count);
}

void BM_QueuePosts(benchmark::State& state) { run_posts<QueueRunner>(state); }
void BM_PlainMultiPosts(benchmark::State& state) { run_posts<PlainRunner>(state); }
struct ConstrainedPlainRunner : PlainRunner {
    ConstrainedPlainRunner() : PlainRunner(true) {}
};
void BM_ConstrainedPlainPosts(benchmark::State& state) { run_posts<ConstrainedPlainRunner>(state); }

// One queue batch and one plain batch per iteration, in alternating order, each timed.
// First argument 1: the lines (the queue's, and the constrained plain loop's) go to the real
// log file; 0: they are dropped. Second argument 1: the plain loop is the constrained one.
void BM_QueueAgainstPlain(benchmark::State& state) {
    if (state.range(0) == 1 && !scratch_log_file().use()) {
        state.SkipWithError("no log file");
        return;
    }
    QueueRunner queue;
    PlainRunner plain(state.range(1) == 1);
    if (!queue.run_batch() || !plain.run_batch()) {
        state.SkipWithError("a POST failed");
        drop_log_lines();
        return;
    }
    std::vector<double> queue_rates;
    std::vector<double> plain_rates;
    std::vector<double> pair_ratios;
    bool queue_first = true;
    for (auto _ : state) {
        double queue_rate = 0.0;
        double plain_rate = 0.0;
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            const bool queue_turn = (turn == 0) == queue_first;
            const Clock::time_point start = Clock::now();
            ok = (queue_turn ? queue.run_batch() : plain.run_batch()) && ok;
            (queue_turn ? queue_rate : plain_rate) = post_count / seconds_since(start);
        }
        if (!ok) {
            state.SkipWithError("a POST failed");
            break;
        }
        queue_first = !queue_first;
        queue_rates.push_back(queue_rate);
        plain_rates.push_back(plain_rate);
        pair_ratios.push_back(queue_rate / plain_rate);
    }
    const double queue_median = median(queue_rates);
    const double plain_median = median(plain_rates);
    state.counters["queue_per_s"] = queue_median;
    state.counters["plain_per_s"] = plain_median;
    state.counters["ratio"] = plain_median > 0.0 ? queue_median / plain_median : 0.0;
    state.counters["pair_ratio"] = median(pair_ratios);
    state.SetItemsProcessed(state.iterations() * 2 * post_count);
    drop_log_lines();
}

CURLMcode no_wakeup(CURLM*) { return CURLM_OK; }

// Submit-to-start time while one other transfer runs. Argument 1: with curl_multi_wakeup;
// 0: without it (the table's wake-up entry does nothing).
void BM_StartLatencyWhileBusy(benchmark::State& state) {
    const bool wake = state.range(0) == 1;
    velmora::net::NetBindings table = velmora::net::platform_bindings();
    if (!wake) {
        table.multi_wakeup = &no_wakeup;
    }
    LocalServer local;  // a fresh server: its own hold and arrival counts
    NetQueueSettings settings;
    settings.max_parallel = parallel;
    settings.bindings = &table;
    NetQueue queue(settings);

    auto busy = NetRequest::create(local.url("/hold"));
    queue.submit(busy);
    local.wait_until_held(1);

    std::vector<double> samples;
    int arrivals = 0;
    for (auto _ : state) {
        auto request = NetRequest::create(local.url("/quick"));
        auto done = request->completion.get_future();
        const Clock::time_point submitted = Clock::now();
        queue.submit(request);
        const Clock::time_point started = local.wait_for_arrival(++arrivals);
        done.wait();
        const double seconds = std::chrono::duration<double>(started - submitted).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000.0);
        // Let the worker settle back into its wait before the next submission.
        std::this_thread::sleep_for(std::chrono::milliseconds(wake ? 20 : 300));
    }
    local.release();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2];
        state.counters["max_ms"] = samples.back();
    }
}

BENCHMARK(BM_QueueAgainstPlain)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16)
    ->UseRealTime();
BENCHMARK(BM_QueuePosts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainMultiPosts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ConstrainedPlainPosts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StartLatencyWhileBusy)->Arg(1)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartLatencyWhileBusy)->Arg(0)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
