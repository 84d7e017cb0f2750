/* Linkshaper: the platform's network-conditioning developer tool. Its pane has nothing to
 * prepare and can always be left, so it leaves the optional messages out. */

#include <stdlib.h>

#include "platform/prefpanes/PaneInterface.h"

static void* create(const QxPaneHost* host) { return malloc(1); }
static void destroy(void* pane) { free(pane); }

static const QxPaneInterface kInterface = {
    .version = QX_PANE_INTERFACE_VERSION,
    .create = create,
    .destroy = destroy,
};

const QxPaneInterface* qx_pane_interface(void) { return &kInterface; }
