#pragma once
#include "DeviceRecord.h"

#include <quillmark/Module.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The queries of the devices a search finds, each started as soon as its device is found and
// run on a thread of its own, with a Module of its own. A device's query spends its time waiting
// for its link and its replies, so the devices wait alongside each other, and alongside the rest
// of the search, instead of one after another. The records keep the order they were added in.
class DeviceQueries {
  public:
    // Fills in the record from its device through the module (connected by the query itself).
    using Query = std::function<void(Veltrona::Quillmark::Module &module, DeviceRecord &record)>;

    // At most this many threads query at once; further devices wait for one of them.
    static constexpr size_t kMostAtOnce = 16;

    explicit DeviceQueries(Query query) : query_(std::move(query)) {}
    DeviceQueries(const DeviceQueries &) = delete;
    DeviceQueries &operator=(const DeviceQueries &) = delete;
    ~DeviceQueries();

    // Queues the record for a query through the module, on a new thread while fewer than
    // kMostAtOnce query; a null module leaves the record as it is.
    void add(const DeviceRecord &record, std::unique_ptr<Veltrona::Quillmark::Module> module);
    // Waits for every query, then queries here what no thread was started for; the records in
    // the order they were added.
    DeviceList finish();

  private:
    struct Entry {
        DeviceRecord record;
        std::unique_ptr<Veltrona::Quillmark::Module> module;
    };

    // Queries entries until none is waiting.
    void work();
    // The next entry no thread has taken yet; null, and one thread fewer at work, when none is.
    Entry *takeNext();
    void joinWorkers();

    const Query query_;
    std::mutex mutex_;
    // A deque: entries added while others are queried stay where they are.
    std::deque<Entry> entries_;
    size_t taken_ = 0;
    // Threads in work(), the caller's own in finish() included.
    size_t working_ = 0;
    std::vector<std::thread> workers_;
};
