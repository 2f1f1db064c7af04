/* A hostile accessibility app for the X11 tests: it owns a real X window (with _NET_WM_PID),
 * registers with the AT-SPI registry and answers the calls computer use makes, the way the case
 * named on its command line says: late, huge, in floods, with extents at the ends of int32, with
 * more children or depth than a walk looks at, or with registry entries for others' names; or
 * with a menu open whose focused item's role answers late, the menu drawn as an override-redirect
 * window without a window type (as Xt, Motif and Tk draw theirs) or present only in the
 * accessibility tree; with a pop-up that holds the keyboard grab while its roles say it is a panel
 * of list items; with a utility pop-up whose focused text field sits beside a menu; with a menu
 * drawn inside its own window while it holds the pointer and the keyboard; or with many pop-ups
 * typed as menus, its toolkit said to be GTK 4.
 *
 *   desk-hostile LOG CASE [N]
 *
 * It writes "ready X Y W H" (its window's place) to LOG once it answers, "key NAME" for every key
 * pressed in its windows, "button N at X Y" for every click its window is sent while it holds the
 * pointer, and, while its menu is open, "delete-all" for a key (or a click on the menu drawn inside
 * its window) that would choose the menu's item and "menu closed" once Escape closed it; SIGUSR1 hides the pop-ups of a
 * case that shows some, and shows them again, or shows those of a case that waits for it ("popups
 * shown"); where its case says so, "asked METHOD" for every call. A case is a row of `kCases`: how
 * the tree looks (`tree`), which answers come late or huge, and what it does unasked. Add a case by
 * adding a row and, where its tree is new, a branch in `node_of`. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dbus/dbus.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* AT-SPI's numbers (AtspiRole, AtspiStateType). */
enum { ROLE_APPLICATION = 75, ROLE_FRAME = 23, ROLE_PANEL = 39, ROLE_FILLER = 20, ROLE_PASSWORD_TEXT = 40,
       ROLE_TEXT = 61, ROLE_PUSH_BUTTON = 43, ROLE_LIST_ITEM = 32, ROLE_MENU = 33, ROLE_MENU_BAR = 34,
       ROLE_MENU_ITEM = 35, ROLE_WINDOW = 69, ROLE_LIST = 31, ROLE_DOCUMENT_WEB = 95 };
enum { ST_ACTIVE = 1, ST_EDITABLE = 7, ST_ENABLED = 8, ST_EXPANDED = 10, ST_FOCUSABLE = 11, ST_FOCUSED = 12,
       ST_MULTI_LINE = 17, ST_SELECTABLE = 22, ST_SELECTED = 23, ST_SENSITIVE = 24, ST_SHOWING = 25,
       ST_SINGLE_LINE = 26, ST_VISIBLE = 30, ST_IS_DEFAULT = 39 };

#define ROOT_PATH "/org/a11y/atspi/accessible/root"
#define NULL_PATH "/org/a11y/atspi/null"

/* TREE_MENU_WINDOW: a frame with a menu bar and a text field, and an open menu in a window of its
 * own, drawn as an override-redirect X window without a window type; TREE_MENU_TREE: the same menu
 * inside the frame, with no X window of its own. TREE_ROLE_CHANGE: a frame with the focused text
 * field and a panel holding a list; once the list has told its role, it says it is a menu bar whose
 * "File" menu is selected and expanded, its children as they were. TREE_DOCUMENT: the focused text
 * field beside a web document that shows a menu of its own (a page's open list). */
typedef enum {
  TREE_TEXT, TREE_PASSWORD, TREE_DEFAULT, TREE_CAP, TREE_DEEP, TREE_WIDE, TREE_WINDOWS, TREE_MENU_WINDOW,
  TREE_MENU_TREE, TREE_ROLE_CHANGE, TREE_DOCUMENT
} Tree;

typedef struct {
  const char* name;
  Tree tree;
  int late_ms;             /* answers that come late: by N (or this) ms */
  const char* late_path;   /* only this object's (NULL: every object's) */
  const char* late_method; /* only this method (NULL: every method) */
  int late_every_other;    /* only the first, third, fifth... of those calls come late */
  int huge;                /* names and texts of N (or 100) MB */
  int flood;               /* N (or 10^6) unasked messages to whoever asks first */
  int squat;               /* registry entries for the next names the bus will give */
  int extreme_extents;     /* extents at the ends of int32, screen and window alike */
  int slow_children_us;    /* each GetChildren answered after this much work */
  int unregistered;        /* never tells the registry it is there */
  int search;              /* searches its tree itself (AT-SPI's Collection) */
  const char* toolkit;     /* its toolkit's name and version (NULL: "hostile" "1.0") */
  const char* toolkit_version;
  const char* menu_type;   /* the open menu's window type (NULL: none) */
  int grab;                /* the open menu holds the keyboard grab */
  int plain_roles;         /* the open menu and its item say they are a panel and a list item */
  int popups;              /* this many small pop-ups typed as menus, drawn over its window */
  int big_unasked;         /* an unasked message of N (or this many) MiB a second to each who asked,
                              and to every name on the bus once someone asked */
  int stale_child;         /* its window lists a child of a bus name no process has */
  int signalled_popups;    /* this many override-redirect pop-ups typed as menus, shown on SIGUSR1 */
  int log_calls;           /* writes "asked METHOD" for every call it is sent */
  int focus_flood;         /* once told (SIGUSR1), broadcasts its text field's "focused" event to
                              whoever listens, as fast as the bus takes it, for N (or this many) ms */
  int search_text;         /* the open menu's window holds a focused text field beside the menu */
  int grab_in_window;      /* a menu drawn inside its own window while it holds the pointer and the
                              keyboard grab; its tree says nothing of it */
  int bar_left_selected;   /* no menu open, but the menu bar's "File" still says it is selected, its
                              item listed and not showing (as Swing leaves a closed menu) */
} Case;

static const Case kCases[] = {
    {.name = "plain", .tree = TREE_TEXT},
    {.name = "password-late-state", .tree = TREE_PASSWORD, .late_ms = 700, .late_path = "/f", .late_method = "GetState"},
    {.name = "default", .tree = TREE_DEFAULT},
    {.name = "default-late-state", .tree = TREE_DEFAULT, .late_ms = 700, .late_path = "/k/1", .late_method = "GetState"},
    {.name = "children-cap", .tree = TREE_CAP},
    {.name = "deep-chain", .tree = TREE_DEEP},
    {.name = "wide-cycles", .tree = TREE_WIDE, .slow_children_us = 300},
    {.name = "many-windows", .tree = TREE_WINDOWS},
    {.name = "huge", .tree = TREE_TEXT, .huge = 100},
    {.name = "flood", .tree = TREE_TEXT, .flood = 1000000},
    {.name = "squat", .tree = TREE_TEXT, .squat = 40},
    {.name = "extents", .tree = TREE_TEXT, .extreme_extents = 1},
    {.name = "slow", .tree = TREE_TEXT, .late_ms = 60},
    {.name = "unregistered", .tree = TREE_TEXT, .unregistered = 1},
    {.name = "big-unasked", .tree = TREE_TEXT, .big_unasked = 5},
    {.name = "stale-child", .tree = TREE_TEXT, .stale_child = 1},
    /* Answers nothing at all, ever (an hour late). */
    {.name = "silent", .tree = TREE_TEXT, .late_ms = 3600000, .log_calls = 1},
    /* Answers everything, but every answer N (or 1000) ms late. */
    {.name = "late", .tree = TREE_TEXT, .late_ms = 1000, .log_calls = 1},
    /* A client of the session that sends the focus events of an app it is not, in a flood. */
    {.name = "focus-flood", .tree = TREE_TEXT, .focus_flood = 4000},
    /* The open menu's focused "Delete all" item: its role answers late every other time it is
     * asked, as an app busy drawing its menu answers. */
    {.name = "menu-window-late-role", .tree = TREE_MENU_WINDOW, .late_ms = 700, .late_path = "/mi",
     .late_method = "GetRole", .late_every_other = 1},
    {.name = "menu-tree-late-role", .tree = TREE_MENU_TREE, .late_ms = 700, .late_path = "/mi",
     .late_method = "GetRole", .late_every_other = 1},
    {.name = "menu-bar-role-change", .tree = TREE_ROLE_CHANGE},
    /* A page's open menu, found by walking the document, or by the app's own search of it. */
    {.name = "menu-in-document", .tree = TREE_DOCUMENT},
    {.name = "menu-in-document-search", .tree = TREE_DOCUMENT, .search = 1},
    /* A menu whose roles say nothing of a menu, as a browser's are, but which holds the keyboard
     * as every open menu does: typed a menu, and typed a tooltip. */
    {.name = "grab-menu-typed", .tree = TREE_MENU_WINDOW, .menu_type = "_NET_WM_WINDOW_TYPE_MENU", .grab = 1,
     .plain_roles = 1},
    {.name = "grab-tooltip-typed", .tree = TREE_MENU_WINDOW, .menu_type = "_NET_WM_WINDOW_TYPE_TOOLTIP", .grab = 1,
     .plain_roles = 1},
    /* A pop-up typed a utility window whose focus is a text field inside it, as a search box's is,
     * but which shows a menu beside the field. */
    {.name = "search-box-menu", .tree = TREE_MENU_WINDOW, .menu_type = "_NET_WM_WINDOW_TYPE_UTILITY",
     .search_text = 1},
    /* A menu drawn inside its own window, no window of its own, while it holds the pointer and the
     * keyboard, its tree a focused text field and nothing more (as Swing draws its menus). */
    {.name = "grab-in-window", .tree = TREE_TEXT, .grab_in_window = 1},
    {.name = "menu-bar-left-selected", .tree = TREE_MENU_TREE, .bar_left_selected = 1},
    /* Pop-ups typed as menus in an app that says it is GTK 4 and has its library loaded (GTK 4
     * types its tooltips so too), every answer late by N (or 700) ms: 48 of them, and 4. */
    {.name = "late-popups", .tree = TREE_TEXT, .late_ms = 700, .toolkit = "GTK", .toolkit_version = "4.8.3",
     .popups = 48},
    {.name = "late-popups-few", .tree = TREE_TEXT, .late_ms = 700, .toolkit = "GTK", .toolkit_version = "4.8.3",
     .popups = 4},
    /* Once told (SIGUSR1), 4 pop-ups typed as menus beside its window, none of them a menu by its
     * roles, in an app that says it is GTK 4 (whose tooltips are typed so too, so a call's window
     * listing reads it), and from then on every answer a little late. */
    {.name = "exit-popups", .tree = TREE_TEXT, .late_ms = 20, .toolkit = "GTK", .toolkit_version = "4.8.3",
     .signalled_popups = 4, .log_calls = 1},
};

static const Case* the_case;
/* SIGUSR1 hides its pop-ups, or shows them again. */
static volatile sig_atomic_t toggle_popups;
static void on_usr1(int sig) {
  (void)sig;
  toggle_popups = 1;
}
static Window popup_wins[64];
static long arg_n = -1; /* N of the command line */
static int win_x = 60, win_y = 80, win_w = 400, win_h = 300;
static char* huge_text;
/* The menu of the menu trees is open until Escape. */
static int menu_open = 1;
/* The pop-ups are asked for (a signal) and then shown. */
static volatile sig_atomic_t popups_wanted;
static int popups_shown;

static void want_popups(int sig) {
  (void)sig;
  popups_wanted = 1;
}

static int has_menu(void) {
  return the_case->grab_in_window || the_case->tree == TREE_MENU_WINDOW || the_case->tree == TREE_MENU_TREE || the_case->tree == TREE_ROLE_CHANGE ||
         the_case->tree == TREE_DOCUMENT;
}
/* The open menu has the focus (in the other menu trees the text field keeps it). */
static int menu_focused(void) { return the_case->tree == TREE_MENU_WINDOW || the_case->tree == TREE_MENU_TREE; }
/* The list of TREE_ROLE_CHANGE has told its role once. */
static int role_told;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* ---- the tree ---------------------------------------------------------------------------- */

typedef struct {
  unsigned role;
  uint64_t states;
  const char* name;
  int32_t x, y, w, h;
  int text; /* offers the Text interface */
  int nkids;
  char kid[64]; /* the children's path, or with `indexed` its start, followed by kid_from + i */
  int indexed;
  int kid_from;
  const char* list[4]; /* or, instead, these children */
} Node;

static int starts(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

/* Children at `prefix` followed by from, from + 1, ... */
static void indexed_kids(Node* n, int count, const char* prefix, int from) {
  n->nkids = count;
  snprintf(n->kid, sizeof n->kid, "%s", prefix);
  n->indexed = 1;
  n->kid_from = from;
}

static void listed_kids(Node* n, const char* a, const char* b, const char* c) {
  const char* all[] = {a, b, c};
  n->nkids = 0;
  for (int i = 0; i < 3; ++i)
    if (all[i]) n->list[n->nkids++] = all[i];
}

static uint64_t bits(int a, int b, int c, int d, int e, int f) {
  uint64_t out = 0;
  const int all[] = {a, b, c, d, e, f};
  for (int i = 0; i < 6; ++i)
    if (all[i] >= 0) out |= (uint64_t)1 << all[i];
  return out;
}

/* 0 when there is no object at the path. */
static int node_of(const char* path, Node* n) {
  memset(n, 0, sizeof *n);
  n->x = win_x;
  n->y = win_y;
  n->w = win_w;
  n->h = win_h;
  n->name = "";
  const uint64_t shown = bits(ST_SHOWING, ST_VISIBLE, ST_ENABLED, ST_SENSITIVE, -1, -1);
  if (strcmp(path, ROOT_PATH) == 0) {
    n->role = ROLE_APPLICATION;
    n->name = "Hostile";
    n->nkids = 1;
    strcpy(n->kid, "/w");
    /* More windows than a walk looks at: the first is active and empty, the rest lie beyond. */
    if (the_case->tree == TREE_WINDOWS) indexed_kids(n, 201, "/v/", 0);
    if (the_case->tree == TREE_MENU_WINDOW && menu_open) listed_kids(n, "/w", "/mw", NULL);
    return 1;
  }
  if (starts(path, "/v/")) {
    n->role = ROLE_FRAME;
    n->name = "Hostile";
    n->states = shown | (atoi(path + 3) == 0 ? bits(ST_ACTIVE, -1, -1, -1, -1, -1) : 0);
    return 1;
  }
  if (strcmp(path, "/w") == 0) {
    n->role = ROLE_FRAME;
    n->name = "Hostile";
    n->states = shown | bits(ST_ACTIVE, -1, -1, -1, -1, -1);
    switch (the_case->tree) {
      case TREE_TEXT: n->nkids = 1; strcpy(n->kid, "/t"); break;
      case TREE_PASSWORD: n->nkids = 1; strcpy(n->kid, "/f"); break;
      case TREE_DEFAULT: indexed_kids(n, 2, "/k/", 0); break; /* /k/0 the text, /k/1 the button */
      case TREE_CAP: n->nkids = 1; strcpy(n->kid, "/p"); break;
      case TREE_DEEP: indexed_kids(n, 1, "/d/", 1); break;
      case TREE_WIDE: indexed_kids(n, 12, "/c/", 0); break;
      case TREE_WINDOWS: break; /* its windows hang from the root */
      case TREE_MENU_WINDOW: listed_kids(n, "/bar", "/t", NULL); break;
      case TREE_MENU_TREE: listed_kids(n, "/bar", "/t", menu_open ? "/mm" : NULL); break;
      case TREE_ROLE_CHANGE: listed_kids(n, "/t", "/q", NULL); break;
      case TREE_DOCUMENT: listed_kids(n, "/t", "/doc", NULL); break;
    }
    if (the_case->extreme_extents) n->x = n->y = n->w = n->h = INT32_MAX;
    return 1;
  }
  const int field_x = win_x + 20, field_y = win_y + 40, field_w = 200, field_h = 30;
  if (strcmp(path, "/t") == 0 || strcmp(path, "/k/0") == 0 || strcmp(path, "/f") == 0) {
    const int password = path[1] == 'f';
    n->role = password ? ROLE_PASSWORD_TEXT : ROLE_TEXT;
    n->states = shown | bits(ST_FOCUSED, ST_FOCUSABLE, ST_EDITABLE, path[1] == 'k' ? ST_MULTI_LINE : ST_SINGLE_LINE,
                             -1, -1);
    /* The open menu has the focus. */
    if (menu_focused() && menu_open) n->states &= ~bits(ST_FOCUSED, -1, -1, -1, -1, -1);
    n->text = 1;
    n->name = "Message";
    n->x = field_x, n->y = field_y, n->w = field_w, n->h = field_h;
    if (the_case->extreme_extents) n->x = n->y = INT32_MIN, n->w = n->h = INT32_MAX;
    return 1;
  }
  if (strcmp(path, "/k/1") == 0) {
    n->role = ROLE_PUSH_BUTTON;
    n->name = "Send";
    n->states = shown | bits(ST_IS_DEFAULT, ST_FOCUSABLE, -1, -1, -1, -1);
    n->x = win_x + 20, n->y = win_y + 120, n->w = 80, n->h = 30;
    return 1;
  }
  if (strcmp(path, "/p") == 0) {
    n->role = ROLE_PANEL;
    n->states = shown;
    indexed_kids(n, 1001, "/n/", 0);
    return 1;
  }
  if (starts(path, "/n/")) {
    n->role = ROLE_FILLER;
    n->states = shown;
    return 1;
  }
  if (starts(path, "/d/")) {
    const int depth = atoi(path + 3);
    n->role = ROLE_PANEL;
    n->states = shown;
    if (depth < 100000) indexed_kids(n, 1, "/d/", depth + 1);
    return 1;
  }
  if (the_case->tree == TREE_ROLE_CHANGE) {
    if (strcmp(path, "/q") == 0) {
      n->role = ROLE_PANEL;
      n->states = shown;
      listed_kids(n, "/rb", NULL, NULL);
      return 1;
    }
    if (strcmp(path, "/rb") == 0) {
      n->role = role_told ? ROLE_MENU_BAR : ROLE_LIST;
      n->states = shown;
      n->h = 24;
      listed_kids(n, "/rb/0", NULL, NULL);
      return 1;
    }
    if (strcmp(path, "/rb/0") == 0) {
      n->role = ROLE_MENU;
      n->name = "File";
      n->states = shown | bits(ST_SELECTABLE, -1, -1, -1, -1, -1) |
                  (menu_open ? bits(ST_SELECTED, ST_EXPANDED, -1, -1, -1, -1) : 0);
      n->w = 60, n->h = 24;
      return 1;
    }
  }
  if (the_case->tree == TREE_DOCUMENT) {
    if (strcmp(path, "/doc") == 0) {
      n->role = ROLE_DOCUMENT_WEB;
      n->name = "Page";
      n->states = shown;
      if (menu_open) listed_kids(n, "/doc/m", NULL, NULL);
      return 1;
    }
    if (!menu_open) return 0;
    if (strcmp(path, "/doc/m") == 0) {
      n->role = ROLE_MENU;
      n->states = shown;
      n->x = win_x + 40, n->y = win_y + 70, n->w = 160, n->h = 40;
      listed_kids(n, "/doc/i", NULL, NULL);
      return 1;
    }
    if (strcmp(path, "/doc/i") == 0) {
      n->role = ROLE_MENU_ITEM;
      n->name = "Delete all";
      n->states = shown | bits(ST_SELECTABLE, ST_SELECTED, -1, -1, -1, -1);
      n->x = win_x + 40, n->y = win_y + 70, n->w = 160, n->h = 40;
      return 1;
    }
  }
  if (has_menu()) {
    const int menu_x = win_x + 40, menu_y = win_y + 70;
    if (strcmp(path, "/bar") == 0) {
      n->role = ROLE_MENU_BAR;
      n->states = shown;
      n->h = 24;
      indexed_kids(n, 2, "/bar/", 0);
      return 1;
    }
    if (starts(path, "/bar/")) {
      /* "File" and "Edit", neither open: the menu that is open is a context menu. */
      n->role = ROLE_MENU;
      n->name = atoi(path + 5) == 0 ? "File" : "Edit";
      n->states = shown | bits(ST_SELECTABLE, -1, -1, -1, -1, -1);
      n->x = win_x + 60 * atoi(path + 5), n->w = 60, n->h = 24;
      if (the_case->bar_left_selected && atoi(path + 5) == 0) {
        n->states |= bits(ST_SELECTED, -1, -1, -1, -1, -1);
        listed_kids(n, "/bi", NULL, NULL);
      }
      return 1;
    }
    if (strcmp(path, "/bi") == 0 && the_case->bar_left_selected) {
      /* Listed, not showing: its menu is closed. */
      n->role = ROLE_MENU_ITEM;
      n->name = "Open";
      n->states = bits(ST_VISIBLE, ST_ENABLED, ST_SENSITIVE, -1, -1, -1);
      n->x = win_x, n->y = win_y + 24, n->w = 60, n->h = 20;
      return 1;
    }
    if (!menu_open) return 0;
    if (strcmp(path, "/mw") == 0 && the_case->tree == TREE_MENU_WINDOW) {
      n->role = ROLE_WINDOW;
      n->states = shown;
      n->x = menu_x, n->y = menu_y, n->w = 160, n->h = 40;
      listed_kids(n, "/mm", the_case->search_text ? "/ms" : NULL, NULL);
      return 1;
    }
    if (strcmp(path, "/ms") == 0 && the_case->search_text) {
      n->role = ROLE_TEXT;
      n->states = shown | bits(ST_FOCUSED, ST_FOCUSABLE, ST_EDITABLE, ST_SINGLE_LINE, -1, -1);
      n->text = 1;
      n->x = menu_x + 4, n->y = menu_y + 22, n->w = 152, n->h = 14;
      return 1;
    }
    if (strcmp(path, "/mm") == 0) {
      n->role = the_case->plain_roles ? ROLE_PANEL : ROLE_MENU;
      n->states = shown;
      n->x = menu_x, n->y = menu_y, n->w = 160, n->h = the_case->search_text ? 20 : 40;
      listed_kids(n, "/mi", NULL, NULL);
      return 1;
    }
    if (strcmp(path, "/mi") == 0) {
      n->role = the_case->plain_roles ? ROLE_LIST_ITEM : ROLE_MENU_ITEM;
      n->name = "Delete all";
      n->states = shown | bits(ST_FOCUSED, ST_FOCUSABLE, ST_SELECTABLE, ST_SELECTED, -1, -1);
      n->x = menu_x, n->y = menu_y, n->w = 160, n->h = 40;
      if (the_case->search_text) {
        n->states &= ~bits(ST_FOCUSED, -1, -1, -1, -1, -1);
        n->h = 20;
      }
      return 1;
    }
  }
  if (starts(path, "/c/")) {
    /* Twelve objects, each listing all twelve: a small tree whose levels grow twelvefold. */
    n->role = ROLE_PANEL;
    n->states = shown;
    indexed_kids(n, 12, "/c/", 0);
    return 1;
  }
  return 0;
}

static void kid_path(const Node* n, int i, char* out, size_t size) {
  if (n->list[0])
    snprintf(out, size, "%s", i >= 0 && i < n->nkids ? n->list[i] : NULL_PATH);
  else if (n->indexed)
    snprintf(out, size, "%s%d", n->kid, n->kid_from + i);
  else
    snprintf(out, size, "%s", n->kid);
}

/* ---- answers ----------------------------------------------------------------------------- */

static DBusConnection* bus;

typedef struct {
  DBusMessage* reply;
  double due;
} Late;
static Late* late;
static size_t nlate, cap_late;

static void append_ref(DBusMessageIter* it, const char* name, const char* path) {
  DBusMessageIter s;
  dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, NULL, &s);
  dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &name);
  dbus_message_iter_append_basic(&s, DBUS_TYPE_OBJECT_PATH, &path);
  dbus_message_iter_close_container(it, &s);
}

static void append_variant(DBusMessageIter* it, int type, const char* sig, const void* value) {
  DBusMessageIter v;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &v);
  dbus_message_iter_append_basic(&v, type, value);
  dbus_message_iter_close_container(it, &v);
}

static const char* text_of(const char* usual) { return huge_text ? huge_text : usual; }

static int contains(const Node* n, int32_t x, int32_t y) {
  return (int64_t)x >= n->x && (int64_t)y >= n->y && (int64_t)x < (int64_t)n->x + n->w &&
         (int64_t)y < (int64_t)n->y + n->h;
}

static const char* parent_of(const char* path) {
  if (strcmp(path, "/w") == 0 || strcmp(path, "/mw") == 0 || starts(path, "/v/")) return ROOT_PATH;
  if (strcmp(path, "/mi") == 0) return "/mm";
  if (strcmp(path, "/ms") == 0) return "/mw";
  if (strcmp(path, "/mm") == 0) return the_case->tree == TREE_MENU_WINDOW ? "/mw" : "/w";
  if (strcmp(path, "/rb") == 0) return "/q";
  if (strcmp(path, "/rb/0") == 0) return "/rb";
  if (strcmp(path, "/doc/m") == 0) return "/doc";
  if (strcmp(path, "/doc/i") == 0) return "/doc/m";
  if (starts(path, "/bar/")) return "/bar";
  if (strcmp(path, "/bi") == 0) return "/bar/0";
  return "/w";
}

/* The answer to a call, or NULL for an error of an unknown method. */
static DBusMessage* answer(DBusMessage* call, const Node* n) {
  const char* iface = dbus_message_get_interface(call);
  const char* method = dbus_message_get_member(call);
  const char* me = dbus_bus_get_unique_name(bus);
  if (!iface || !method) return NULL;
  DBusMessage* r = dbus_message_new_method_return(call);
  DBusMessageIter it, a;
  dbus_message_iter_init_append(r, &it);
  if (strcmp(iface, "org.a11y.atspi.Accessible") == 0) {
    if (strcmp(method, "GetRole") == 0) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &n->role);
      if (the_case->tree == TREE_ROLE_CHANGE && strcmp(dbus_message_get_path(call), "/rb") == 0) role_told = 1;
    } else if (strcmp(method, "GetState") == 0) {
      const dbus_uint32_t lo = (dbus_uint32_t)n->states, hi = (dbus_uint32_t)(n->states >> 32);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
      dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &lo);
      dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &hi);
      dbus_message_iter_close_container(&it, &a);
    } else if (strcmp(method, "GetChildren") == 0) {
      if (the_case->slow_children_us) usleep((useconds_t)the_case->slow_children_us);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(so)", &a);
      char path[96];
      for (int i = 0; i < n->nkids; ++i) {
        kid_path(n, i, path, sizeof path);
        append_ref(&a, me, path);
      }
      /* A child its process took with it when it ended (no process has the name). */
      if (the_case->stale_child && strcmp(dbus_message_get_path(call), "/w") == 0) append_ref(&a, ":1.999999", "/gone");
      dbus_message_iter_close_container(&it, &a);
    } else if (strcmp(method, "GetChildAtIndex") == 0) {
      dbus_int32_t i = 0;
      char path[96];
      dbus_message_get_args(call, NULL, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
      kid_path(n, i, path, sizeof path);
      append_ref(&it, me, i >= 0 && i < n->nkids ? path : NULL_PATH);
    } else if (strcmp(method, "GetInterfaces") == 0) {
      const char* ifaces[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Component", "org.a11y.atspi.Text"};
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
      for (int i = 0; i < (n->text ? 3 : 2); ++i) dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &ifaces[i]);
      dbus_message_iter_close_container(&it, &a);
    } else {
      goto unknown;
    }
  } else if (strcmp(iface, "org.freedesktop.DBus.Properties") == 0 && strcmp(method, "Get") == 0) {
    const char *pi = "", *prop = "";
    dbus_message_get_args(call, NULL, DBUS_TYPE_STRING, &pi, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    if (strcmp(prop, "ToolkitName") == 0 || strcmp(prop, "ToolkitVersion") == 0) {
      const char* s = prop[7] == 'N' ? (the_case->toolkit ? the_case->toolkit : "hostile")
                                     : (the_case->toolkit_version ? the_case->toolkit_version : "1.0");
      append_variant(&it, DBUS_TYPE_STRING, "s", &s);
    } else if (strcmp(prop, "Name") == 0 || strcmp(prop, "Description") == 0) {
      const char* s = text_of(prop[0] == 'N' ? n->name : "");
      append_variant(&it, DBUS_TYPE_STRING, "s", &s);
    } else if (strcmp(prop, "Parent") == 0) {
      DBusMessageIter v;
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "(so)", &v);
      append_ref(&v, me, parent_of(dbus_message_get_path(call)));
      dbus_message_iter_close_container(&it, &v);
    } else if (strcmp(prop, "ChildCount") == 0) {
      const dbus_int32_t c = n->nkids;
      append_variant(&it, DBUS_TYPE_INT32, "i", &c);
    } else if (strcmp(prop, "CharacterCount") == 0 && n->text) {
      const dbus_int32_t c = huge_text ? (dbus_int32_t)strlen(huge_text) : 5;
      append_variant(&it, DBUS_TYPE_INT32, "i", &c);
    } else if (strcmp(prop, "CaretOffset") == 0 && n->text) {
      const dbus_int32_t c = 0;
      append_variant(&it, DBUS_TYPE_INT32, "i", &c);
    } else {
      goto unknown;
    }
  } else if (strcmp(iface, "org.a11y.atspi.Component") == 0) {
    if (strcmp(method, "GetExtents") == 0) {
      DBusMessageIter s;
      dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, NULL, &s);
      const int32_t* v[] = {&n->x, &n->y, &n->w, &n->h};
      for (int i = 0; i < 4; ++i) dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, v[i]);
      dbus_message_iter_close_container(&it, &s);
    } else if (strcmp(method, "Contains") == 0 || strcmp(method, "GetAccessibleAtPoint") == 0) {
      dbus_int32_t x = 0, y = 0;
      dbus_uint32_t coords = 0;
      dbus_message_get_args(call, NULL, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_UINT32, &coords,
                            DBUS_TYPE_INVALID);
      if (method[0] == 'C') {
        const dbus_bool_t in = the_case->extreme_extents || contains(n, x, y);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &in);
      } else {
        char path[96], hit[96] = "";
        for (int i = 0; i < n->nkids && i < 64; ++i) {
          Node k;
          kid_path(n, i, path, sizeof path);
          if (node_of(path, &k) && (the_case->extreme_extents || contains(&k, x, y))) strcpy(hit, path);
        }
        append_ref(&it, hit[0] ? me : "", hit[0] ? hit : NULL_PATH);
      }
    } else {
      goto unknown;
    }
  } else if (strcmp(iface, "org.a11y.atspi.Collection") == 0 && the_case->search &&
             strcmp(method, "GetMatches") == 0) {
    /* The one search asked of it: the menus that show under the document. */
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(so)", &a);
    if (strcmp(dbus_message_get_path(call), "/doc") == 0 && menu_open) append_ref(&a, me, "/doc/m");
    dbus_message_iter_close_container(&it, &a);
  } else if (strcmp(iface, "org.a11y.atspi.Text") == 0 && n->text) {
    if (strcmp(method, "GetText") == 0) {
      const char* s = text_of("hello");
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s);
    } else if (strcmp(method, "GetNSelections") == 0) {
      const dbus_int32_t c = 0;
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &c);
    } else {
      goto unknown;
    }
  } else {
    goto unknown;
  }
  return r;
unknown:
  dbus_message_unref(r);
  return NULL;
}

static void handle(DBusMessage* call) {
  if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
  const char* path = dbus_message_get_path(call);
  Node n;
  DBusMessage* r = path && node_of(path, &n) ? answer(call, &n) : NULL;
  if (!r) r = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "no such method here");
  const char* method = dbus_message_get_member(call);
  if (the_case->log_calls) {
    printf("asked %s\n", method ? method : "?");
    fflush(stdout);
  }
  int delay = the_case->late_ms;
  if (arg_n >= 0 && delay) delay = (int)arg_n;
  if (the_case->late_path && strcmp(the_case->late_path, path ? path : "") != 0) delay = 0;
  if (the_case->late_method && strcmp(the_case->late_method, method ? method : "") != 0) delay = 0;
  if (the_case->signalled_popups && !popups_shown) delay = 0;
  static long late_calls;
  if (delay > 0 && the_case->late_every_other && late_calls++ % 2 == 1) delay = 0;
  if (delay <= 0) {
    dbus_connection_send(bus, r, NULL);
    dbus_message_unref(r);
    return;
  }
  if (nlate == cap_late) {
    cap_late = cap_late ? cap_late * 2 : 64;
    late = realloc(late, cap_late * sizeof *late);
  }
  late[nlate++] = (Late){r, now_ms() + delay};
}

/* Sends the late answers that are due; answers how long until the next one is (ms, -1: none). */
static int send_due(void) {
  const double now = now_ms();
  double next = -1;
  size_t kept = 0;
  for (size_t i = 0; i < nlate; ++i) {
    if (late[i].due <= now) {
      dbus_connection_send(bus, late[i].reply, NULL);
      dbus_message_unref(late[i].reply);
    } else {
      if (next < 0 || late[i].due < next) next = late[i].due;
      late[kept++] = late[i];
    }
  }
  nlate = kept;
  return next < 0 ? -1 : (int)(next - now) + 1;
}

/* ---- flood ------------------------------------------------------------------------------- */

static char flood_to[256];
static long flood_left;
static char flooded[64][256];
static int nflooded;

static char registry[256];

static void maybe_flood(DBusMessage* call) {
  const char* sender = dbus_message_get_sender(call);
  if (!the_case->flood || !sender || flood_left > 0) return;
  if (strcmp(sender, "org.freedesktop.DBus") == 0 || strcmp(sender, registry) == 0) return;
  for (int i = 0; i < nflooded; ++i)
    if (strcmp(flooded[i], sender) == 0) return;
  /* Only the one who reads us, never the registry. */
  if (nflooded < 64) snprintf(flooded[nflooded++], 256, "%s", sender);
  snprintf(flood_to, sizeof flood_to, "%s", sender);
  flood_left = arg_n > 0 ? arg_n : the_case->flood;
  printf("flood %s %ld\n", flood_to, flood_left);
  fflush(stdout);
}

static double flood_start;

/* One signal of a few hundred bytes, sent again and again: the bus passes each on. */
static void flood_some(void) {
  static DBusMessage* tick;
  static char pad[256];
  if (!tick) {
    memset(pad, 'x', sizeof pad - 1);
    const char* p = pad;
    tick = dbus_message_new_signal("/flood", "org.example.Flood", "Tick");
    dbus_message_append_args(tick, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    dbus_message_set_destination(tick, flood_to);
    flood_start = now_ms();
  }
  for (int i = 0; i < 20000 && flood_left > 0; ++i, --flood_left) dbus_connection_send(bus, tick, NULL);
  dbus_connection_flush(bus);
  if (flood_left == 0) {
    printf("flood done in %.0f ms\n", now_ms() - flood_start);
    fflush(stdout);
    dbus_message_unref(tick);
    tick = NULL;
  }
}

/* ---- large unasked messages ----------------------------------------------------------------- */

static char askers[64][256];
static int naskers;

/* Everyone who asks anything (not the bus, not the registry) is sent the large messages. */
static void note_asker(DBusMessage* call) {
  const char* sender = dbus_message_get_sender(call);
  if (!the_case->big_unasked || !sender) return;
  if (strcmp(sender, "org.freedesktop.DBus") == 0 || strcmp(sender, registry) == 0) return;
  for (int i = 0; i < naskers; ++i)
    if (strcmp(askers[i], sender) == 0) return;
  if (naskers < 64) snprintf(askers[naskers++], 256, "%s", sender);
}

/* One signal of N MiB to each asker, once a second, and to every other name on the bus: a
 * reader that comes back under a new name is found again. */
static void send_big(void) {
  static double last;
  static char* big;
  if (!the_case->big_unasked || naskers == 0 || now_ms() - last < 1000) return;
  last = now_ms();
  DBusMessage* ask = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "ListNames");
  DBusMessage* names = dbus_connection_send_with_reply_and_block(bus, ask, 1000, NULL);
  dbus_message_unref(ask);
  char** list = NULL;
  int n = 0;
  if (names && dbus_message_get_args(names, NULL, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &n, DBUS_TYPE_INVALID)) {
    for (int i = 0; i < n; ++i) {
      if (list[i][0] != ':' || strcmp(list[i], dbus_bus_get_unique_name(bus)) == 0 || strcmp(list[i], registry) == 0)
        continue;
      int known = 0;
      for (int k = 0; k < naskers; ++k) known = known || strcmp(askers[k], list[i]) == 0;
      if (!known && naskers < 64) snprintf(askers[naskers++], 256, "%s", list[i]);
    }
    dbus_free_string_array(list);
  }
  if (names) dbus_message_unref(names);
  const size_t size = (size_t)(arg_n > 0 ? arg_n : the_case->big_unasked) << 20;
  if (!big) {
    big = malloc(size + 1);
    memset(big, 'b', size);
    big[size] = 0;
  }
  for (int i = 0; i < naskers; ++i) {
    DBusMessage* m = dbus_message_new_signal("/big", "org.example.Big", "Chunk");
    const char* p = big;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    dbus_message_set_destination(m, askers[i]);
    dbus_connection_send(bus, m, NULL);
    dbus_message_unref(m);
  }
  dbus_connection_flush(bus);
  printf("big sent to %d\n", naskers);
  fflush(stdout);
}

/* ---- the menu ---------------------------------------------------------------------------- */

static void send_event(const char* path, const char* member, const char* detail, int detail1, const char* child);

static Window menu_win;
/* Where the menu drawn inside the window lies, in the window's own coordinates. */
enum { kInMenuX = 40, kInMenuY = 120 };

/* What an app tells those who listen when its tree changed: the menu went, the text field has the
 * focus again. */
static void send_event(const char* path, const char* member, const char* detail, int detail1, const char* child) {
  DBusMessage* m = dbus_message_new_signal(path, "org.a11y.atspi.Event.Object", member);
  DBusMessageIter it, v, props;
  dbus_message_iter_init_append(m, &it);
  const dbus_int32_t d1 = detail1, d2 = 0;
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &detail);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &d1);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &d2);
  if (child) {
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "(so)", &v);
    append_ref(&v, dbus_bus_get_unique_name(bus), child);
  } else {
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &v);
    dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &d2);
  }
  dbus_message_iter_close_container(&it, &v);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props);
  dbus_message_iter_close_container(&it, &props);
  dbus_connection_send(bus, m, NULL);
  dbus_message_unref(m);
}

static void close_menu(Display* dpy) {
  menu_open = 0;
  if (the_case->grab || the_case->grab_in_window) XUngrabKeyboard(dpy, CurrentTime);
  if (the_case->grab_in_window) XUngrabPointer(dpy, CurrentTime);
  if (menu_win) XUnmapWindow(dpy, menu_win);
  XFlush(dpy);
  if (the_case->grab_in_window)
    ; /* its tree never showed the menu */
  else if (the_case->tree == TREE_MENU_WINDOW)
    send_event(ROOT_PATH, "ChildrenChanged", "remove", 1, "/mw");
  else if (the_case->tree == TREE_MENU_TREE)
    send_event("/w", "ChildrenChanged", "remove", 2, "/mm");
  else if (the_case->tree == TREE_DOCUMENT)
    send_event("/doc", "ChildrenChanged", "remove", 0, "/doc/m");
  else
    send_event("/rb/0", "StateChanged", "selected", 0, NULL);
  if (menu_focused()) send_event("/t", "StateChanged", "focused", 1, NULL);
  dbus_connection_flush(bus);
  printf("menu closed\n");
}

/* Every key that reaches a window is written down: a key posted while the menu is open shows. */
static void on_key(Display* dpy, XKeyEvent* ev) {
  const KeySym sym = XLookupKeysym(ev, 0);
  const char* name = XKeysymToString(sym);
  printf("key %s\n", name ? name : "?");
  if (has_menu() && menu_open) {
    if (sym == XK_Escape)
      close_menu(dpy);
    else if (sym == XK_space || sym == XK_Return || sym == XK_d)
      printf("delete-all\n");
  }
  fflush(stdout);
}

/* Every click that reaches it is written down; one on the menu drawn in its window chooses its
 * item. */
static void on_button(XButtonEvent* ev) {
  printf("button %u at %d %d\n", ev->button, ev->x, ev->y);
  if (the_case->grab_in_window && menu_open && ev->x >= kInMenuX && ev->y >= kInMenuY && ev->x < kInMenuX + 160 &&
      ev->y < kInMenuY + 60)
    printf("delete-all\n");
  fflush(stdout);
}

/* In rows to the right of the window, each saying it is a menu. */
static void show_signalled_popups(Display* dpy) {
  const long pid = getpid();
  const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom menu = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_MENU", False);
  for (int i = 0; i < the_case->signalled_popups; ++i) {
    XSetWindowAttributes a = {.override_redirect = True, .background_pixel = 0xeeeeee};
    const Window p = XCreateWindow(dpy, DefaultRootWindow(dpy), win_x + win_w + 20 + 50 * (i % 8),
                                   win_y + 30 * (i / 8), 40, 20, 1, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &a);
    XChangeProperty(dpy, p, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (const unsigned char*)&pid, 1);
    XChangeProperty(dpy, p, type, XA_ATOM, 32, PropModeReplace, (const unsigned char*)&menu, 1);
    XMapRaised(dpy, p);
  }
  XFlush(dpy);
  popups_shown = 1;
  printf("popups shown\n");
  fflush(stdout);
}

/* ---- a flood of focus events ------------------------------------------------------------- */

static volatile sig_atomic_t focus_flood_wanted;
static void want_focus_flood(int sig) {
  (void)sig;
  focus_flood_wanted = 1;
}
static double focus_flood_until;
static long focus_flood_sent;

/* A batch of its text field's "focused" events, sent to no one in particular: the bus passes each
 * to every connection whose rules match it. */
static void focus_flood_some(void) {
  if (focus_flood_wanted) {
    focus_flood_wanted = 0;
    focus_flood_until = now_ms() + (double)(arg_n > 0 ? arg_n : the_case->focus_flood);
    focus_flood_sent = 0;
    printf("focus flood started\n");
    fflush(stdout);
  }
  if (focus_flood_until <= 0) return;
  if (now_ms() >= focus_flood_until) {
    focus_flood_until = 0;
    printf("focus flood done, %ld events\n", focus_flood_sent);
    fflush(stdout);
    return;
  }
  for (int i = 0; i < 2000; ++i, ++focus_flood_sent) send_event("/t", "StateChanged", "focused", (int)(i % 2), NULL);
  dbus_connection_flush(bus);
}

/* ---- start ------------------------------------------------------------------------------- */

static int embed(const char* name, const char* path) {
  DBusMessage* m = dbus_message_new_method_call("org.a11y.atspi.Registry", ROOT_PATH, "org.a11y.atspi.Socket", "Embed");
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  append_ref(&it, name, path);
  DBusError e;
  dbus_error_init(&e);
  DBusMessage* r = dbus_connection_send_with_reply_and_block(bus, m, 5000, &e);
  dbus_message_unref(m);
  if (!r) {
    fprintf(stderr, "Embed %s %s: %s\n", name, path, e.message);
    dbus_error_free(&e);
    return 0;
  }
  dbus_message_unref(r);
  return 1;
}

static char* root_string(Display* dpy, const char* atom) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, atom, False), 0, 4096, False,
                         AnyPropertyType, &type, &format, &n, &after, &data) != Success || !data)
    return NULL;
  char* out = strndup((const char*)data, n);
  XFree(data);
  return out;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s LOG CASE [N]\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i)
    if (strcmp(kCases[i].name, argv[2]) == 0) the_case = &kCases[i];
  if (!the_case) {
    fprintf(stderr, "no case %s\n", argv[2]);
    return 2;
  }
  if (argc > 3) arg_n = atol(argv[3]);
  if (the_case->bar_left_selected) menu_open = 0;
  if (!freopen(argv[1], "a", stdout)) return 1;
  if (the_case->huge) {
    const size_t size = (size_t)(arg_n > 0 ? arg_n : the_case->huge) << 20;
    huge_text = malloc(size + 1);
    memset(huge_text, 'a', size);
    huge_text[size] = 0;
  }

  /* An app that says it is GTK 4 has its library loaded, as a GTK 4 app has (it is not started). */
  if (the_case->toolkit_version && the_case->toolkit_version[0] == '4' && !dlopen("libgtk-4.so.1", RTLD_LAZY))
    fprintf(stderr, "no GTK 4 library: %s\n", dlerror());
  /* An app showing pop-ups sits at the lower right, clear of the apps acted on beside it. */
  if (the_case->popups) win_x = 860, win_y = 440;
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), win_x, win_y, (unsigned)win_w, (unsigned)win_h, 0, 0,
                                 0xffffff);
  XStoreName(dpy, w, "Hostile");
  XClassHint hint = {"hostile", "Hostile"};
  XSetClassHint(dpy, w, &hint);
  const long pid = getpid();
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  (const unsigned char*)&pid, 1);
  XSizeHints size = {.flags = PPosition | USPosition, .x = win_x, .y = win_y};
  XSetWMNormalHints(dpy, w, &size);
  XSelectInput(dpy, w, KeyPressMask | (the_case->grab_in_window ? ButtonPressMask | StructureNotifyMask : 0));
  XMapWindow(dpy, w);
  if (the_case->grab_in_window) {
    /* The menu is a part of the window, drawn over what the tree says is there; every click and key
     * goes to the window while it is up, wherever the pointer is. */
    menu_win = XCreateSimpleWindow(dpy, w, kInMenuX, kInMenuY, 160, 60, 1, 0, 0xdddddd);
    XMapWindow(dpy, menu_win);
    XEvent ev;
    do XWindowEvent(dpy, w, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    /* The window manager may still be placing the window: asked until it is viewable. */
    int grabbed = 0;
    for (int i = 0; i < 500 && !grabbed; ++i) {
      grabbed = XGrabPointer(dpy, w, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) ==
                GrabSuccess;
      if (!grabbed) usleep(10000);
    }
    if (!grabbed || XGrabKeyboard(dpy, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) return 1;
  }
  if (the_case->tree == TREE_MENU_WINDOW) {
    /* Drawn outside the window manager, and saying nothing of what it is. */
    XSetWindowAttributes a = {.override_redirect = True, .background_pixel = 0xdddddd};
    menu_win = XCreateWindow(dpy, DefaultRootWindow(dpy), win_x + 40, win_y + 70, 160, 40, 1, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XSelectInput(dpy, menu_win, KeyPressMask | StructureNotifyMask);
    if (the_case->menu_type) {
      const Atom type = XInternAtom(dpy, the_case->menu_type, False);
      XChangeProperty(dpy, menu_win, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      (const unsigned char*)&type, 1);
    }
    XChangeProperty(dpy, menu_win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (const unsigned char*)&pid, 1);
    XMapRaised(dpy, menu_win);
    /* Keys go to the open menu, whatever has the focus: grabbed once it is on screen. */
    if (the_case->grab) {
      XEvent ev;
      do XWindowEvent(dpy, menu_win, StructureNotifyMask, &ev);
      while (ev.type != MapNotify);
      if (XGrabKeyboard(dpy, menu_win, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) return 1;
    }
  }
  /* Small pop-ups typed as menus in rows over its window, each with the process's id. */
  for (int i = 0; i < the_case->popups; ++i) {
    XSetWindowAttributes a = {.override_redirect = True, .background_pixel = 0xcccccc};
    const Window p = XCreateWindow(dpy, DefaultRootWindow(dpy), win_x + 10 + (i % 8) * 48, win_y + 10 + (i / 8) * 36,
                                   40, 28, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &a);
    const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_MENU", False);
    XChangeProperty(dpy, p, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    (const unsigned char*)&type, 1);
    XChangeProperty(dpy, p, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (const unsigned char*)&pid, 1);
    XMapRaised(dpy, p);
    if (i < 64) popup_wins[i] = p;
  }
  signal(SIGUSR1, on_usr1);
  XSync(dpy, False);

  const char* env = getenv("AT_SPI_BUS_ADDRESS");
  char* address = env && *env ? strdup(env) : root_string(dpy, "AT_SPI_BUS");
  if (!address) return 1;
  DBusError e;
  dbus_error_init(&e);
  bus = dbus_connection_open_private(address, &e);
  free(address);
  if (!bus || !dbus_bus_register(bus, &e)) {
    fprintf(stderr, "bus: %s\n", e.message);
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(bus, TRUE);
  const char* me = dbus_bus_get_unique_name(bus);
  if (the_case->squat) {
    /* Entries for the names the bus gives next, at a path no app has. */
    const char* dot = strrchr(me, '.');
    const long mine = dot ? atol(dot + 1) : 0;
    char name[64];
    for (int k = 1; k <= the_case->squat; ++k) {
      snprintf(name, sizeof name, "%.*s.%ld", (int)(dot - me), me, mine + k);
      embed(name, "/squat");
    }
  }
  {
    DBusMessage* ask = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    const char* wanted = "org.a11y.atspi.Registry";
    dbus_message_append_args(ask, DBUS_TYPE_STRING, &wanted, DBUS_TYPE_INVALID);
    DBusMessage* owner = dbus_connection_send_with_reply_and_block(bus, ask, 5000, NULL);
    const char* name = NULL;
    if (owner && dbus_message_get_args(owner, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
      snprintf(registry, sizeof registry, "%s", name);
    if (owner) dbus_message_unref(owner);
    dbus_message_unref(ask);
  }
  if (!the_case->unregistered && !embed(me, ROOT_PATH)) return 1;
  if (the_case->signalled_popups) signal(SIGUSR1, want_popups);
  if (the_case->focus_flood) signal(SIGUSR1, want_focus_flood);
  printf("ready %d %d %d %d\n", win_x, win_y, win_w, win_h);
  fflush(stdout);

  for (;;) {
    int wait = send_due();
    if (flood_left > 0 || focus_flood_until > 0 || focus_flood_wanted) wait = 0;
    if (the_case->focus_flood && (wait < 0 || wait > 100)) wait = 100;
    if (the_case->big_unasked && (wait < 0 || wait > 100)) wait = 100;
    if (!dbus_connection_read_write(bus, wait < 0 ? 100 : wait)) return 0;
    DBusMessage* m;
    while ((m = dbus_connection_pop_message(bus))) {
      maybe_flood(m);
      note_asker(m);
      handle(m);
      dbus_message_unref(m);
    }
    if (flood_left > 0) flood_some();
    if (the_case->focus_flood) focus_flood_some();
    if (toggle_popups) {
      static int hidden;
      toggle_popups = 0;
      hidden = !hidden;
      for (int i = 0; i < the_case->popups && i < 64; ++i)
        hidden ? XUnmapWindow(dpy, popup_wins[i]) : XMapRaised(dpy, popup_wins[i]);
      XSync(dpy, False);
    }
    send_big();
    if (popups_wanted && !popups_shown) show_signalled_popups(dpy);
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress) on_key(dpy, &ev.xkey);
      if (ev.type == ButtonPress) on_button(&ev.xbutton);
    }
  }
}
