/*
 * Gives the plugin runtime its module object: a new ProxyModule.
 */
#include "ProxyModule.h"

namespace pp {

Module* CreateModule() { return new ProxyModule(); }

}  // namespace pp
