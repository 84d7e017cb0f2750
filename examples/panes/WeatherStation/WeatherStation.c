/* WeatherStation: another developer's pane. It is ready at once, remembers whether it is
 * on screen, and can always be left. */

#include <stdlib.h>

#include "platform/prefpanes/PaneInterface.h"

/* State of one pane, passed back as the opaque `pane` pointer. `host` is borrowed from `create`
   and used for every later reply, so it must stay valid as long as the pane does. */
typedef struct Station {
  const QxPaneHost* host;
  int selected;
} Station;

static void* create(const QxPaneHost* host) {
  /* Zeroed memory makes `selected` start at 0. If allocation fails, NULL is returned and no pane
     exists. */
  Station* s = (Station*)calloc(1, sizeof(Station));
  if (s != NULL) s->host = host;
  return s;
}

static void destroy(void* pane) { free(pane); }

static void willSelect(void* pane, QxPaneRequest request) {
  Station* s = (Station*)pane;
  /* The reply goes out before this call returns and carries the same `request`, so no pending
     request has to be stored. */
  s->host->reply(s->host->context, request, 0);
}

static void didSelect(void* pane) { ((Station*)pane)->selected = 1; }
static int shouldUnselect(void* pane) { return QX_PANE_UNSELECT_NOW; }
static void didUnselect(void* pane) { ((Station*)pane)->selected = 0; }

static void reloadMainView(void* pane, QxPaneRequest request) {
  Station* s = (Station*)pane;
  s->host->reply(s->host->context, request, 0);
}

/* The view is the Station itself, not a second allocation, so `destroy` remains its only free. */
static void* mainView(void* pane) { return pane; }

static const QxPaneInterface kInterface = {
    .version = QX_PANE_INTERFACE_VERSION,
    .create = create,
    .destroy = destroy,
    .willSelect = willSelect,
    .didSelect = didSelect,
    .shouldUnselect = shouldUnselect,
    .didUnselect = didUnselect,
    .reloadMainView = reloadMainView,
    .mainView = mainView,
};

const QxPaneInterface* qx_pane_interface(void) { return &kInterface; }
