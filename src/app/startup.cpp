#include "app/startup.h"

namespace vesk::app {

int main_entry(int, char**) { return 0; }

}  // namespace vesk::app
