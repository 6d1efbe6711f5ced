// The service manager through sd-bus.
#include "os/manager.h"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qm::os {

namespace {

constexpr const char* manager_name = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* unit_interface = "org.freedesktop.systemd1.Unit";
constexpr const char* service_interface = "org.freedesktop.systemd1.Service";
constexpr const char* job_interface = "org.freedesktop.systemd1.Job";
// The manager's own socket, used only by root. No bus daemon sits on it, so calls over it carry no
// destination name.
constexpr const char* private_address = "unix:path=/run/systemd/private";

sd_bus* bus_of(z_manager& manager) { return static_cast<sd_bus*>(manager.bus); }
// A null destination on the private connection, and the manager's well-known name on the system
// bus.
const char* destination(const z_manager& manager) { return manager.direct ? nullptr : manager_name; }

// sd-bus returns negative errno values; this yields the positive number, so -EACCES becomes
// EACCES.
uint32_t errno_of(int result) { return static_cast<uint32_t>(result < 0 ? -result : result); }

// The manager's refusals by name where the service commands have a number
// for them; anything else by its errno.
uint32_t failure_of(int result, const sd_bus_error* error) {
  // Named D-Bus errors are checked before the errno value, because the name states the refusal
  // exactly. A call that would need interactive authorization counts as denied.
  if (sd_bus_error_has_names(error, SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED)) {
    return manager_access_denied;
  }
  if (sd_bus_error_has_names(error, "org.freedesktop.systemd1.NoSuchUnit")) return manager_no_such_unit;
  if (sd_bus_error_has_names(error, "org.freedesktop.systemd1.NoSuchProcess")) return manager_not_active;
  if (sd_bus_error_has_names(error, "org.freedesktop.systemd1.UnitMasked")) return manager_disabled;
  if (result == -EACCES || result == -EPERM) return manager_access_denied;
  uint32_t number = errno_of(result);
  // A failure whose result is 0 still yields EIO, so it is never mistaken for success.
  return number != 0 ? number : static_cast<uint32_t>(EIO);
}

// One call of the manager object whose reply is not read.
template <typename... Arguments>
uint32_t call_manager(z_manager& manager, const char* member, const char* types, Arguments... arguments) {
  // Without a connection the call fails with ENOTCONN instead of passing a null bus to sd-bus.
  if (!manager_connected(manager)) return static_cast<uint32_t>(ENOTCONN);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_of(manager), destination(manager), manager_path, manager_interface, member, &error,
                             &reply, types, arguments...);
  // The error and reply are released on success and failure alike; both start null, so releasing
  // them is valid either way.
  uint32_t result = r < 0 ? failure_of(r, &error) : 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return result;
}

// Copies text cut to room - 1 bytes and always ends it with a NUL; a null text gives an empty
// string. For example, room 4 with "inactive" gives "ina". It returns 0 so callers can use it as a
// success result.
uint32_t copy_text(char* out, uint32_t room, const char* text) {
  if (out == nullptr || room == 0) return 0;
  uint64_t length = text != nullptr ? std::strlen(text) : 0;
  if (length >= room) length = room - 1;
  if (length != 0) std::memcpy(out, text, length);
  out[length] = 0;
  return 0;
}

// The object path of a unit, which LoadUnit gives whether or not the unit exists.
uint32_t unit_object(z_manager& manager, const char* unit, char* path, uint32_t room) {
  if (!manager_connected(manager)) return static_cast<uint32_t>(ENOTCONN);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_of(manager), destination(manager), manager_path, manager_interface, "LoadUnit",
                             &error, &reply, "s", unit);
  const char* object = nullptr;
  // object points into reply, so copy_text runs before the reply is released.
  if (r >= 0) r = sd_bus_message_read(reply, "o", &object);
  uint32_t result = r < 0 ? failure_of(r, &error) : copy_text(path, room, object);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return result;
}

uint32_t get_text(z_manager& manager, const char* object, const char* interface, const char* member, char* out,
                  uint32_t room) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* text = nullptr;
  // The property text is allocated for the caller, hence the free below.
  int r = sd_bus_get_property_string(bus_of(manager), destination(manager), object, interface, member, &error, &text);
  uint32_t result = r < 0 ? failure_of(r, &error) : copy_text(out, room, text);
  std::free(text);
  sd_bus_error_free(&error);
  return result;
}

// The type of the unit's queued job ("start", "stop", ...), empty when none.
uint32_t get_job_type(z_manager& manager, const char* object, char* out, uint32_t room) {
  // out starts empty, so a unit with no job, or a failed lookup, leaves an empty type.
  copy_text(out, room, "");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Job is an (id, object path) pair, and id 0 means no job is queued.
  int r = sd_bus_get_property(bus_of(manager), destination(manager), object, unit_interface, "Job", &error, &reply,
                              "(uo)");
  uint32_t id = 0;
  const char* job = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "(uo)", &id, &job);
  uint32_t result = r < 0 ? failure_of(r, &error) : 0;
  char job_path[256] = {};
  // job points into reply, so its path is copied before the reply is released.
  if (result == 0 && id != 0) copy_text(job_path, sizeof job_path, job);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  // A job that ends between the two calls has no type any more: none is queued.
  if (result == 0 && job_path[0] != 0) get_text(manager, job_path, job_interface, "JobType", out, room);
  return result;
}

// sd_bus_start makes the connection to the private socket. On any failure the half-built bus is
// released and manager is left unchanged.
uint32_t connect_direct(z_manager& manager) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, private_address);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return errno_of(r);
  }
  manager.bus = bus;
  manager.direct = true;
  return 0;
}

// The system bus, and the manager's name on it.
uint32_t connect_bus(z_manager& manager) {
  sd_bus* bus = nullptr;
  // After opening the system bus, NameHasOwner checks that the manager holds its name. ENXIO when
  // it does not, so the failure comes here rather than on the first unit call.
  int r = sd_bus_open_system(&bus);
  if (r < 0) return errno_of(r);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &error, &reply, "s", manager_name);
  int owned = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
  uint32_t result = r < 0 ? errno_of(r) : (owned ? 0 : static_cast<uint32_t>(ENXIO));
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (result != 0) {
    sd_bus_flush_close_unref(bus);
    return result;
  }
  manager.bus = bus;
  manager.direct = false;
  return 0;
}

}  // namespace

// Any previous connection is closed first. Root talks to the manager over its private socket;
// other users go through the system bus.
uint32_t manager_connect(z_manager& manager) {
  manager_disconnect(manager);
  return ::geteuid() == 0 ? connect_direct(manager) : connect_bus(manager);
}

void manager_disconnect(z_manager& manager) {
  if (manager.bus != nullptr) sd_bus_flush_close_unref(bus_of(manager));
  manager.bus = nullptr;
  manager.direct = false;
}

// LoadUnit returns a path even for unknown units, so LoadState decides the result: not-found gives
// manager_no_such_unit and masked gives manager_disabled. fragment is emptied first, and a failed
// FragmentPath read is ignored.
uint32_t unit_load(z_manager& manager, const char* unit, char* fragment, uint32_t room) {
  copy_text(fragment, room, "");
  char object[256];
  uint32_t result = unit_object(manager, unit, object, sizeof object);
  if (result != 0) return result;
  char load_state[32];
  result = get_text(manager, object, unit_interface, "LoadState", load_state, sizeof load_state);
  if (result != 0) return result;
  if (std::strcmp(load_state, "not-found") == 0) return manager_no_such_unit;
  if (std::strcmp(load_state, "masked") == 0) return manager_disabled;
  if (fragment != nullptr) get_text(manager, object, unit_interface, "FragmentPath", fragment, room);
  return 0;
}

uint32_t unit_start(z_manager& manager, const char* unit) {
  // "replace" lets this job take the place of a conflicting job already queued for the unit.
  return call_manager(manager, "StartUnit", "ss", unit, "replace");
}

uint32_t unit_stop(z_manager& manager, const char* unit) {
  return call_manager(manager, "StopUnit", "ss", unit, "replace");
}

uint32_t unit_restart(z_manager& manager, const char* unit) {
  return call_manager(manager, "RestartUnit", "ss", unit, "replace");
}

uint32_t unit_reload(z_manager& manager, const char* unit) {
  return call_manager(manager, "ReloadUnit", "ss", unit, "replace");
}

// KillUnit with "main" signals only the unit's main process: SIGUSR1 for pause, and SIGUSR2 for
// any other value.
uint32_t unit_signal_main(z_manager& manager, const char* unit, unit_signal which) {
  int32_t number = which == unit_signal::pause ? SIGUSR1 : SIGUSR2;
  return call_manager(manager, "KillUnit", "ssi", unit, "main", number);
}

// state is reset first. ActiveState and SubState must both be read for success, while StatusText
// and the job type are best-effort and stay empty when they fail.
uint32_t unit_query(z_manager& manager, const char* unit, z_unit_state& state) {
  state = z_unit_state{};
  char object[256];
  uint32_t result = unit_object(manager, unit, object, sizeof object);
  if (result == 0) result = get_text(manager, object, unit_interface, "ActiveState", state.active, sizeof state.active);
  if (result == 0) result = get_text(manager, object, unit_interface, "SubState", state.sub, sizeof state.sub);
  if (result != 0) return result;
  // A unit that is not a service, or that never reported, has no status text.
  get_text(manager, object, service_interface, "StatusText", state.status, sizeof state.status);
  get_job_type(manager, object, state.job_type, sizeof state.job_type);
  return 0;
}

uint32_t unit_enable(z_manager& manager, const char* unit) {
  // One unit file in the array, with runtime and force both false.
  return call_manager(manager, "EnableUnitFiles", "asbb", 1, unit, 0, 0);
}

uint32_t unit_disable(z_manager& manager, const char* unit) {
  // One unit file in the array, with runtime false.
  return call_manager(manager, "DisableUnitFiles", "asb", 1, unit, 0);
}

uint32_t unit_reset_failed(z_manager& manager, const char* unit) {
  return call_manager(manager, "ResetFailedUnit", "s", unit);
}

// Makes the manager load its unit files again, for example after they were enabled or disabled.
uint32_t manager_reload(z_manager& manager) { return call_manager(manager, "Reload", ""); }

}  // namespace qm::os
