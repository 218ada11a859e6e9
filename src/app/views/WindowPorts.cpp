// Gives the ports their meta-objects.
#include "app/views/WindowPorts.h"
