/*
 * Runs posted tasks on the thread that runs GLib's default main context, which GTK uses too. post
 * queues a task under the mutex and makes the task source ready; dispatch_tasks takes the whole
 * queue and runs it with the mutex free, so a task may itself post or quit. A quit is final:
 * queued tasks are dropped and later posts refused.
 */
#include "platform/linux/glib_loop.h"

#include <glib.h>

#include <deque>

#include "common/mutex.h"

namespace vesk::platform {

namespace {

// A source that is ready while tasks wait: posting sets its ready time to "now", which also wakes the
// context if it sleeps in poll.
struct LoopState {
    Mutex mutex;
    std::deque<MainLoop::Task> tasks VESK_GUARDED_BY(mutex);
    bool quit VESK_GUARDED_BY(mutex) = false;
};

struct TaskSource {
    // Must stay first: GLib allocates the whole struct and treats it as a GSource.
    GSource base;
    LoopState* state;
};

gboolean dispatch_tasks(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<TaskSource*>(source);
    // Cleared before taking the tasks: a post after this point makes the source ready again.
    g_source_set_ready_time(source, -1);
    LoopState& state = *self->state;
    std::deque<MainLoop::Task> batch;
    {
        const MutexLock lock(state.mutex);
        // Tasks posted while this batch runs wait for the next dispatch, so other sources get
        // their turn.
        batch.swap(state.tasks);
    }
    while (!batch.empty()) {
        MainLoop::Task task = std::move(batch.front());
        batch.pop_front();
        task();
        const MutexLock lock(state.mutex);
        if (state.quit) {
            break;  // nothing runs after the task that quit
        }
    }
    return G_SOURCE_CONTINUE;
}

// No prepare or check: readiness comes from the ready time alone. No finalize: Impl owns the
// state.
GSourceFuncs kTaskSourceFuncs = {nullptr, nullptr, dispatch_tasks, nullptr, nullptr, nullptr};

}  // namespace

struct GlibLoop::Impl {
    LoopState state;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GSource* source = nullptr;
};

GlibLoop::GlibLoop() : impl_(std::make_unique<Impl>()) {
    impl_->context = g_main_context_ref(g_main_context_default());
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    GSource* source = g_source_new(&kTaskSourceFuncs, sizeof(TaskSource));
    auto* tasks = reinterpret_cast<TaskSource*>(source);
    tasks->state = &impl_->state;
    g_source_set_name(source, "vesk-loop-tasks");
    g_source_attach(source, impl_->context);
    impl_->source = source;
}

GlibLoop::~GlibLoop() {
    // Destroyed before impl_ goes, since the source points into its state.
    g_source_destroy(impl_->source);
    g_source_unref(impl_->source);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

bool GlibLoop::post(Task task) {
    bool was_empty = false;
    {
        const MutexLock lock(impl_->state.mutex);
        if (impl_->state.quit) {
            return false;
        }
        was_empty = impl_->state.tasks.empty();
        impl_->state.tasks.push_back(std::move(task));
    }
    // Only the first task needs to wake the loop: later ones are taken in the same swap.
    if (was_empty) {
        g_source_set_ready_time(impl_->source, 0);
    }
    return true;
}

void GlibLoop::run() {
    {
        const MutexLock lock(impl_->state.mutex);
        // g_main_loop_run would start the loop anew and forget a quit that came before it.
        if (impl_->state.quit) {
            return;
        }
    }
    g_main_loop_run(impl_->loop);
}

void GlibLoop::quit() {
    // Declared outside the lock's scope, so the dropped tasks are destroyed with the mutex free
    // and their destructors may call post.
    std::deque<Task> dropped;
    {
        const MutexLock lock(impl_->state.mutex);
        impl_->state.quit = true;
        dropped.swap(impl_->state.tasks);
    }
    g_main_loop_quit(impl_->loop);
}

}  // namespace vesk::platform
