/*
 * Keeps every open link in one list under one mutex, newest first, and issues ids from a counter
 * that only grows. Creation puts an entry at the front, so each lookup by id or key, which takes
 * the first match, finds the newest entry for that key. The use steps find an entry and change its
 * count in one hold of the lock. The release that takes the count to zero or below removes the
 * entry in that same hold. Entries are shared pointers, so a caller's copy outlives the entry's
 * removal.
 */
#include "link/vLinkRegistry.h"

#include <algorithm>
#include <forward_list>
#include <mutex>
#include <new>

namespace {

// A singly linked list, newest entry first, and the next id to issue.
struct LinkRegistry {
    std::mutex mutex;
    std::forward_list<vLinkEntryRef> entries;
    int32_t nextId = 1;

    // Locks for the search only; the entry comes back as a shared copy, so it stays usable after
    // the lock is dropped.
    template <typename Predicate> vLinkEntryRef findFirst(Predicate predicate) {
        std::lock_guard guard(mutex);
        return findLocked(predicate);
    }

    template <typename Predicate> vLinkEntryRef findLocked(Predicate predicate) {
        auto found = std::find_if(entries.begin(), entries.end(), predicate);
        return found == entries.end() ? nullptr : *found;
    }

    // Keeps the iterator before the match because a forward list can only erase after a position;
    // the entry is moved out before the erase, so the caller gets the reference the list held.
    vLinkEntryRef extractLocked(int32_t id) {
        auto before = entries.before_begin();
        for (auto entry = entries.begin(); entry != entries.end(); before = entry++) {
            if ((*entry)->id == id) {
                vLinkEntryRef extracted = std::move(*entry);
                entries.erase_after(before);
                return extracted;
            }
        }
        return nullptr;
    }
};

auto hasId(int32_t id) {
    return [id](const vLinkEntryRef &entry) { return entry->id == id; };
}

// A broker client's key is the broker's address, which names no device: a device opened over
// TCP/IP at that address (or one whose serial number reads the same) is another link.
auto hasKey(uint32_t key) {
    return [key](const vLinkEntryRef &entry) {
        return entry->key == key && entry->transport != linkTypeVEther;
    };
}

// Never destroyed, so that link threads still running while the process exits find it alive.
LinkRegistry &registry() {
    static auto *instance = new LinkRegistry;
    return *instance;
}

// The first entry the predicate accepts, with one use added unless a broker is attached.
template <typename Predicate> vLinkEntryRef addUseOfFirst(Predicate predicate) {
    LinkRegistry &links = registry();
    std::lock_guard guard(links.mutex);
    vLinkEntryRef entry = links.findLocked(predicate);
    // An entry with a broker attached is still answered, but its count is left unchanged.
    if (entry != nullptr && entry->server == nullptr)
        ++entry->useCount;
    return entry;
}

} // namespace

int32_t sCreate2(uint32_t key, uint32_t port, uint32_t clientSequence, linkType transport,
                 vLinkRecord *link) {
    try {
        auto entry = std::make_shared<vLinkEntry>();
        entry->key = key;
        entry->port = port;
        entry->clientSequence = clientSequence;
        entry->transport = transport;
        entry->link = link;
        LinkRegistry &links = registry();
        std::lock_guard guard(links.mutex);
        // The id is read and the counter moved on under the lock, so two creators never get one
        // id; if the push throws, the counter is not advanced and 0 is answered.
        entry->id = links.nextId;
        links.entries.push_front(entry);
        ++links.nextId;
        return entry->id;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

vLinkEntryRef sLookupEntryByID(int32_t id) {
    return registry().findFirst(hasId(id));
}

vLinkEntryRef sLookupEntryByKey(uint32_t key) {
    return registry().findFirst(hasKey(key));
}

vLinkEntryRef sExtractEntry(int32_t id) {
    LinkRegistry &links = registry();
    std::lock_guard guard(links.mutex);
    return links.extractLocked(id);
}

int16_t sChangeUseCount(const vLinkEntryRef &entry, int16_t delta) {
    if (entry == nullptr)
        return 0;
    std::lock_guard guard(registry().mutex);
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    return entry->useCount;
}

vLinkEntryRef sAddUseByKey(uint32_t key) {
    return addUseOfFirst(hasKey(key));
}

vLinkEntryRef sAddUseByKeyAndPort(uint32_t key, uint32_t port) {
    return addUseOfFirst([port, sameKey = hasKey(key)](const vLinkEntryRef &entry) {
        return sameKey(entry) && entry->port == port;
    });
}

vLinkEntryRef sAddUseOfServer(uint32_t key) {
    LinkRegistry &links = registry();
    std::lock_guard guard(links.mutex);
    vLinkEntryRef entry = links.findLocked(hasKey(key));
    if (entry == nullptr || entry->server == nullptr)
        return nullptr;
    ++entry->useCount;
    return entry;
}

void sAttachServer(const vLinkEntryRef &entry, vServer_ZeroMQ *server) {
    std::lock_guard guard(registry().mutex);
    entry->server = server;
}

std::vector<int32_t> sIdsByTransport(linkType transport) {
    LinkRegistry &links = registry();
    std::lock_guard guard(links.mutex);
    std::vector<int32_t> ids;
    for (const vLinkEntryRef &entry : links.entries) {
        if (entry->transport == transport)
            ids.push_back(entry->id);
    }
    return ids;
}

vLinkEntryRef sAddUseByID(int32_t id) {
    LinkRegistry &links = registry();
    std::lock_guard guard(links.mutex);
    vLinkEntryRef entry = links.findLocked(hasId(id));
    if (entry != nullptr)
        ++entry->useCount;
    return entry;
}

UseRelease sReleaseUse(int32_t id, vLinkEntryRef *extracted) {
    LinkRegistry &links = registry();
    std::lock_guard guard(links.mutex);
    vLinkEntryRef entry = links.findLocked(hasId(id));
    if (entry == nullptr)
        return UseRelease::unknownId;
    // Example: a count of 2 drops to 1 and the entry stays; a count of 1 drops to 0 and the entry
    // is removed. An entry made with count 0 and released without a use drops to -1 and is removed
    // too.
    if (--entry->useCount > 0)
        return UseRelease::stillInUse;
    *extracted = links.extractLocked(id);
    return UseRelease::lastUser;
}
