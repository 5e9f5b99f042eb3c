#include "DeviceQueries.h"

#include <system_error>
#include <utility>

using Veltrona::Quillmark::Module;

DeviceQueries::~DeviceQueries() {
    joinWorkers();
}

void DeviceQueries::add(const DeviceRecord &record, std::unique_ptr<Module> module) {
    std::lock_guard lock(mutex_);
    entries_.push_back({record, std::move(module)});
    if (working_ >= kMostAtOnce) {
        return;
    }
    try {
        workers_.emplace_back(&DeviceQueries::work, this);
        ++working_;
    } catch (const std::system_error &) {
        // No thread to spare: the entry waits for a running one, or for finish() to query it.
    }
}

DeviceList DeviceQueries::finish() {
    joinWorkers();
    {
        std::lock_guard lock(mutex_);
        ++working_;
    }
    work();
    DeviceList list;
    list.reserve(entries_.size());
    for (Entry &entry : entries_) {
        list.push_back(std::move(entry.record));
    }
    entries_.clear();
    taken_ = 0;
    return list;
}

void DeviceQueries::work() {
    while (Entry *entry = takeNext()) {
        if (entry->module) {
            query_(*entry->module, entry->record);
        }
    }
}

DeviceQueries::Entry *DeviceQueries::takeNext() {
    std::lock_guard lock(mutex_);
    if (taken_ == entries_.size()) {
        --working_;
        return nullptr;
    }
    return &entries_[taken_++];
}

void DeviceQueries::joinWorkers() {
    for (std::thread &worker : workers_) {
        worker.join();
    }
    workers_.clear();
}
