// The EDF recording functions of the module. Each runs its work with the interpreter lock
// released: the recorder holds the writer's lock while it writes to the file, and the
// recording's log records need the interpreter lock.
#include <optional>
#include <string>

#include "edf/recording.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/registry.hpp"

namespace orvia::python {

// The arguments arrive as C++ strings already converted from Python, so the work below can run
// without touching a Python object. A refused patient field becomes a ValueError here, while a
// failure to start travels back as the error of the Result.
Result<std::string> start_edf_recording(std::optional<std::string> output_dir, std::string code,
                                        std::string sex, std::string birthdate,
                                        std::string name) {
    // Checked before the interpreter lock is released, because raising needs that lock, and before
    // the recording starts. Only sex and birthdate are looked at; code and name go on as given.
    if (auto refused = edf::edf_patient_fields_error(sex, birthdate))
        raise(PyExc_ValueError, *refused);
    // The lambda captures by reference, which holds because the call ends before this frame and
    // its strings do.
    return without_gil(
        [&] { return edf::start_edf_recording(output_dir, code, sex, birthdate, name); });
}

// Waits, without the interpreter lock, until the recorder has ended and the file is finalised.
Status stop_edf_recording() {
    // Closing yields something to wait for; block_on turns it into a plain call that returns the
    // final Status to Python.
    return python::block_on(edf::close_edf_recording());
}

// A direct query that keeps the interpreter lock, unlike the other functions here.
bool is_edf_recording() {
    return edf::is_edf_recording();
}

// An empty duration is passed on as empty, not as zero, so the recorder can tell a marker without
// a duration from one of zero length.
Status add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds,
                          std::string description) {
    // Onset and duration go on unchecked; a refusal comes back in the Status.
    return without_gil(
        [&] { return edf::add_edf_annotation(onset_seconds, duration_seconds, description); });
}

// The signature text names the Python parameters in the order of the C++ ones, so a change to
// either must be made in both.
ORVIA_EXPORT_FUNCTION_DOC(start_edf_recording, "(output_dir, code, sex, birthdate, name)",
                          "开始 EDF+ 录制\n"
                          "\n"
                          "# Arguments\n"
                          "* `code` - 患者代码\n"
                          "* `sex` - 性别 (\"M\", \"F\", \"X\")\n"
                          "* `birthdate` - 出生日期 (格式: \"dd-MMM-yyyy\")\n"
                          "* `name` - 患者姓名\n"
                          "\n"
                          "# Example\n"
                          "```python\n"
                          "from orvia_sdk import start_edf_recording\n"
                          "\n"
                          "start_edf_recording(\"P001\", \"M\", \"01-JAN-1990\", \"TestPatient\")\n"
                          "```")
ORVIA_EXPORT_FUNCTION_DOC(stop_edf_recording, "()",
                          "停止 EDF+ 录制\n"
                          "\n"
                          "# Example\n"
                          "```python\n"
                          "from orvia_sdk import stop_edf_recording\n"
                          "\n"
                          "stop_edf_recording()\n"
                          "```")
ORVIA_EXPORT_FUNCTION_DOC(is_edf_recording, "()", "")
ORVIA_EXPORT_FUNCTION_DOC(
    add_edf_annotation, "(onset_seconds, duration_seconds, description)",
    "Add annotation to EDF recording\n"
    "\n"
    "Adds a time-stamped annotation (marker/event) to the currently active EDF recording.\n"
    "Annotations are saved as EDF+ TAL (Time-stamped Annotations Lists) format.\n"
    "\n"
    "Args:\n"
    "  onset_seconds: Time of annotation in seconds (relative to recording start)\n"
    "  duration_seconds: Duration of annotation in seconds (optional, for event intervals)\n"
    "  description: Annotation text/marker description\n"
    "\n"
    "Returns: None\n"
    "\n"
    "Example:\n"
    "  ```python\n"
    "  # Add instantaneous marker at 5.5 seconds\n"
    "  add_edf_annotation(5.5, None, \"stimulus_onset\")\n"
    "\n"
    "  # Add event marker with 2.5 second duration at 10.2 seconds\n"
    "  add_edf_annotation(10.2, 2.5, \"task_block\")\n"
    "  ```")

}  // namespace orvia::python
