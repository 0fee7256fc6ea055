/*
 * Names the calling thread; Linux refuses names over 15 bytes.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace vesk::platform {

void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace vesk::platform
