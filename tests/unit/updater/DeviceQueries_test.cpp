#include "DeviceQueries.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

using Veltrona::Quillmark::Module;

namespace {

// Each device's module carries its place in the list as its address, so that a record can tell
// which module it was queried through.
std::unique_ptr<Module> moduleAt(size_t place) {
    return std::make_unique<Module>(static_cast<uint8_t>(place + 1), 0);
}

DeviceRecord recordOf(uint32_t serial) {
    DeviceRecord record;
    record.spec.serial_num = serial;
    return record;
}

// Lets threads through one at a time in a given order of their numbers, however they arrive.
class Turns {
  public:
    void await(size_t turn) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return next_ == turn; });
    }
    void pass() {
        std::lock_guard lock(mutex_);
        ++next_;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;
};

} // namespace

TEST(DeviceQueriesTest, RecordsKeepTheirOrderAndTheirOwnModuleWhenQueriesEndInReverse) {
    constexpr size_t kDevices = 8;
    Turns turns;
    DeviceQueries queries([&](Module &module, DeviceRecord &record) {
        // The last device added is done with first, the first last.
        turns.await(kDevices - module.getModuleAddress());
        record.build = module.getModuleAddress();
        turns.pass();
    });
    for (size_t place = 0; place < kDevices; ++place) {
        queries.add(recordOf(0x40000000 + static_cast<uint32_t>(place)), moduleAt(place));
    }
    DeviceList list = queries.finish();
    ASSERT_EQ(list.size(), kDevices);
    for (size_t place = 0; place < kDevices; ++place) {
        EXPECT_EQ(list[place].spec.serial_num, 0x40000000 + place);
        EXPECT_EQ(list[place].build, place + 1);
    }
}

TEST(DeviceQueriesTest, NoMoreThanTheLimitQueryAtOnceAndEveryDeviceIsQueried) {
    constexpr size_t kDevices = 3 * DeviceQueries::kMostAtOnce + 1;
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0;
    size_t running = 0;
    size_t mostRunning = 0;
    DeviceQueries queries([&](Module &, DeviceRecord &record) {
        std::unique_lock lock(mutex);
        ++started;
        mostRunning = std::max(mostRunning, ++running);
        changed.notify_all();
        // The first ones wait until as many run as may: any thread too many shows meanwhile.
        changed.wait(lock, [&] { return started >= DeviceQueries::kMostAtOnce; });
        record.build = 1;
        --running;
    });
    for (size_t place = 0; place < kDevices; ++place) {
        queries.add(recordOf(static_cast<uint32_t>(place + 1)), moduleAt(place));
    }
    DeviceList list = queries.finish();
    EXPECT_EQ(mostRunning, DeviceQueries::kMostAtOnce);
    ASSERT_EQ(list.size(), kDevices);
    for (const DeviceRecord &record : list) {
        EXPECT_EQ(record.build, 1u) << record.spec.serial_num;
    }
}

TEST(DeviceQueriesTest, ARecordWithoutAModuleIsLeftAsItIs) {
    size_t queried = 0;
    DeviceQueries queries([&](Module &, DeviceRecord &record) {
        ++queried;
        record.build = 7;
    });
    queries.add(recordOf(1), nullptr);
    DeviceList list = queries.finish();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].spec.serial_num, 1u);
    EXPECT_EQ(list[0].build, 0u);
    EXPECT_EQ(queried, 0u);
}

TEST(DeviceQueriesTest, NothingAddedIsAnEmptyList) {
    DeviceQueries queries([](Module &, DeviceRecord &) {});
    EXPECT_TRUE(queries.finish().empty());
}
