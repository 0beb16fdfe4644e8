// Process-wide table of live sessions by id. Whatever is still registered at
// exit is ended by the table's destructor, so no delivery thread outlives the
// process's static objects and nothing leaks.
#include <chrono>
#include <climits>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "link.h"

namespace mesk {
namespace {

struct Registry {
    std::shared_mutex mu;
    std::unordered_map<int32_t, SessionRef> sessions;
    int32_t next_sid = 1;
    std::vector<void (*)()> exit_hooks;

    ~Registry() {
        for (auto hook : exit_hooks) hook();
        std::vector<std::shared_ptr<Link>> live;
        {
            std::unique_lock lock(mu);
            for (auto &[sid, ref] : sessions) live.push_back(ref.link);
        }
        for (auto &link : live) link_end(link);
    }
};

Registry &registry() {
    static Registry r;
    return r;
}

} // namespace

uint64_t now_us() {
    return os_now_us();
}

int32_t registry_add(const std::shared_ptr<Link> &link, Session &s) {
    Registry &r = registry();
    std::unique_lock lock(r.mu);
    if (r.next_sid == INT32_MAX) return MESK_ERR_NO_RESOURCES;
    s.sid = r.next_sid++;
    r.sessions[s.sid] = SessionRef{link, &s};
    return 0;
}

SessionRef registry_find(int32_t sid) {
    Registry &r = registry();
    std::shared_lock lock(r.mu);
    auto it = r.sessions.find(sid);
    return it == r.sessions.end() ? SessionRef{} : it->second;
}

void registry_on_exit(void (*hook)()) {
    Registry &r = registry();
    std::unique_lock lock(r.mu);
    r.exit_hooks.push_back(hook);
}

void registry_remove(int32_t sid) {
    Registry &r = registry();
    std::unique_lock lock(r.mu);
    r.sessions.erase(sid);
}

} // namespace mesk
