/* Tapestry: one of the platform's own panes (desktop patterns). The importer does not
 * index it; the settings application still lists it. */

#include <stdlib.h>

#include "platform/prefpanes/PaneInterface.h"

static void* create(const QxPaneHost* host) { return malloc(1); }
static void destroy(void* pane) { free(pane); }
static int shouldUnselect(void* pane) { return QX_PANE_UNSELECT_NOW; }

static const QxPaneInterface kInterface = {
    .version = QX_PANE_INTERFACE_VERSION,
    .create = create,
    .destroy = destroy,
    .shouldUnselect = shouldUnselect,
};

const QxPaneInterface* qx_pane_interface(void) { return &kInterface; }
