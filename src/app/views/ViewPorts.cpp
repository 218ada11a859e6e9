// The ports carry signals: their meta-objects are made with this file.
#include "app/views/ViewPorts.h"
