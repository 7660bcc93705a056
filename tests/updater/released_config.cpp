// The shipped configuration under another name, for the next-version build.
#define appConfig releasedAppConfig
#include "core/app_config.cpp"
