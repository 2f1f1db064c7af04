#include "computer/x11/atspi_bus_ledger.h"

namespace computer::x11::bus {

namespace {

constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";

// An app's "focused" state change, "(siiva{sv})": its element (the signal's path) gained the
// focus, or lost it. Only unique names: a signal always carries its sender's.
void took_focus_event(Focuses& focuses, std::string_view sender, DBusMessage* m) {
  const char* path = dbus_message_get_path(m);
  DBusMessageIter it;
  if (!path || !sender.starts_with(':') || !dbus_message_iter_init(m, &it)) return;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return;
  const char* detail = nullptr;
  dbus_message_iter_get_basic(&it, &detail);
  if (!detail || std::string_view(detail) != "focused" || !dbus_message_iter_next(&it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32)
    return;
  dbus_int32_t gained = 0;
  dbus_message_iter_get_basic(&it, &gained);
  focuses.changed(sender, path, gained != 0);
}

}  // namespace

// No main loop dispatches our connection and nobody calls it: what comes unasked (the bus's
// greeting, a signal, an answer after its time-out, a flood) is dropped as it is dispatched, and
// counted, signals and calls by their sender; a late answer pays back what its app owes, and an
// app's "focused" event is kept. Answers to waiting calls are handed to their calls before
// filters.
DBusHandlerResult drop_unasked(DBusConnection*, DBusMessage* m, void* inbox_arg) {
  ++t_drained;
  const auto* inbox = static_cast<const Inbox*>(inbox_arg);
  const int type = dbus_message_get_type(m);
  const char* sender = dbus_message_get_sender(m);
  if (!inbox || !sender) return DBUS_HANDLER_RESULT_HANDLED;
  if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
    inbox->debts->answered(sender);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  t_unasked.count(sender);
  if (type == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_is_signal(m, kObjectEvents, "StateChanged"))
    took_focus_event(*inbox->focuses, sender, m);
  return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace computer::x11::bus
