#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// A process-wide slot for one routine that screens install while they are
// open. Installing returns a registration; the screen keeps it and gives it up
// (explicitly or by destroying it) when it closes. Giving it up removes exactly
// that screen's routine, whatever was installed after it: the slot then holds
// the routine that was there before, and a screen closed out of order can
// never leave a destroyed screen's routine behind.
//
// Only the routine installed last is called; it may pass the call on to the
// one it replaced through its registration.
template <typename... Args>
class HookSlot {
public:
    using Routine = std::function<void(Args...)>;

    class Registration {
    public:
        Registration() = default;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        Registration(Registration &&other) noexcept
            : _slot(std::exchange(other._slot, nullptr)), _id(std::exchange(other._id, 0)) {}
        Registration &operator=(Registration &&other) noexcept {
            if (this != &other) {
                release();
                _slot = std::exchange(other._slot, nullptr);
                _id = std::exchange(other._id, 0);
            }
            return *this;
        }
        ~Registration() { release(); }

        // The routine is still in the slot (it may have been emptied).
        bool active() const { return _slot && _slot->_indexOf(_id) >= 0; }
        // The routine is the one the slot calls.
        bool current() const { return _slot && !_slot->_entries.empty() && _slot->_entries.back()->id == _id; }
        // Removes this routine from the slot; nothing when already gone.
        void release() {
            if (!_slot) return;
            _slot->_remove(_id);
            _slot = nullptr;
            _id = 0;
        }
        // Calls the routine this one replaced, when it is still installed.
        void callPrevious(Args... args) const {
            if (!_slot) return;
            const int at = _slot->_indexOf(_id);
            if (at <= 0) return;
            const Routine previous = _slot->_entries[size_t(at - 1)]->routine;
            if (previous) previous(args...);
        }

    private:
        friend class HookSlot;
        Registration(HookSlot *slot, quint64 id) : _slot(slot), _id(id) {}
        HookSlot *_slot = nullptr;
        quint64 _id = 0;
    };

    HookSlot() = default;
    HookSlot(const HookSlot &) = delete;
    HookSlot &operator=(const HookSlot &) = delete;

    [[nodiscard]] Registration install(Routine routine) {
        auto entry = std::make_shared<Entry>();
        entry->id = ++_nextId;
        entry->routine = std::move(routine);
        _entries.push_back(entry);
        return Registration(this, entry->id);
    }

    bool isSet() const { return !_entries.empty() && bool(_entries.back()->routine); }
    explicit operator bool() const { return isSet(); }

    // Calls the routine installed last. It runs from a copy, so it may give up
    // its own registration while it runs. What it throws reaches the caller.
    void operator()(Args... args) const {
        if (_entries.empty()) return;
        const Routine routine = _entries.back()->routine;
        if (routine) routine(args...);
    }

    // Empties the slot: every registration becomes inert.
    void clear() { _entries.clear(); }

private:
    struct Entry {
        quint64 id = 0;
        Routine routine;
    };

    int _indexOf(quint64 id) const {
        for (size_t i = 0; i < _entries.size(); ++i)
            if (_entries[i]->id == id) return int(i);
        return -1;
    }
    void _remove(quint64 id) {
        const int at = _indexOf(id);
        if (at >= 0) _entries.erase(_entries.begin() + at);
    }

    std::vector<std::shared_ptr<Entry>> _entries;
    quint64 _nextId = 0;
};
