// The interface has no code of its own; this file lets its meta-object be generated.
#include "app/ui/settings/settings_voice.h"
