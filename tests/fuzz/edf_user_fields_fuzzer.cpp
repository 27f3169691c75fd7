// Fuzzes what a user hands to an EDF recording: the patient's sex and birthdate, and annotation
// times and texts.
//
// Input: two bytes giving the lengths of the sex and birthdate texts, those texts, then two
// doubles (onset, duration; a duration whose sign bit is set stands for none) and the rest as the
// description. The patient check must accept exactly "M", "F", "X" and "X" or a real date
// dd-MMM-yyyy of the years 1800 to 3000 (checked against std::chrono's calendar); an annotation
// must be queued exactly when its times are within 0 and the limit and its description is 1 to 512
// bytes, the text of its onset must read back as its 100 ns count, and the next record must take
// it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "edf/writer.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace orvia;

using fuzz::check;

constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";

bool digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool real_birthdate(std::string_view d) {
    if (d == "X") return true;
    if (d.size() != 11 || d[2] != '-' || d[6] != '-') return false;
    if (!digits(d.substr(0, 2)) || !digits(d.substr(7, 4))) return false;
    const auto month = kMonths.find(d.substr(3, 3));
    if (month == std::string_view::npos || month % 3 != 0) return false;
    const int year = std::stoi(std::string(d.substr(7, 4)));
    const unsigned day = static_cast<unsigned>(std::stoi(std::string(d.substr(0, 2))));
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month / 3 + 1)},
                                           std::chrono::day{day}};
    return date.ok() && year >= 1800 && year <= 3000;
}

double take_double(const std::uint8_t*& data, std::size_t& size) {
    double value = 0;
    const std::size_t n = std::min(size, sizeof value);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t sex_length = std::min<std::size_t>(data[0] % 4, size - 2);
    const std::size_t date_length = std::min<std::size_t>(data[1] % 16, size - 2 - sex_length);
    const std::string_view sex(reinterpret_cast<const char*>(data) + 2, sex_length);
    const std::string_view birthdate(reinterpret_cast<const char*>(data) + 2 + sex_length,
                                     date_length);
    const bool sex_ok = sex == "M" || sex == "F" || sex == "X";
    check(edf::edf_patient_fields_error(sex, birthdate).has_value() !=
          (sex_ok && real_birthdate(birthdate)));
    data += 2 + sex_length + date_length;
    size -= 2 + sex_length + date_length;

    const double onset = take_double(data, size);
    const double duration_bits = take_double(data, size);
    const std::optional<double> duration =
        std::signbit(duration_bits) ? std::nullopt : std::optional<double>(duration_bits);
    const std::string_view description(reinterpret_cast<const char*>(data), size);

    auto created = edf::EdfWriter::create("/dev/null");
    check(created.ok());
    edf::EdfWriter writer = std::move(created).value();
    auto storable = [](double t) { return t >= 0 && t <= edf::EDF_MAX_ANNOTATION_SECONDS; };
    const bool fits = storable(onset) && (!duration || storable(*duration)) &&
                      !description.empty() && description.size() <= 512;
    check(writer.add_annotation(onset, duration, description).ok() == fits);
    check(writer.pending_annotations().size() == (fits ? 1u : 0u));
    if (fits) {
        const std::int64_t ticks = writer.pending_annotations().front().onset;
        check(ticks == static_cast<std::int64_t>(std::round(onset * 1e7)));
        // "<seconds>[.<up to seven decimals>]" names exactly that many 100 ns units.
        const std::string text = edf::edf_seconds_text(ticks);
        const auto dot = text.find('.');
        std::string decimals = dot == std::string::npos ? "" : text.substr(dot + 1);
        check(decimals.size() <= 7 && (decimals.empty() || decimals.back() != '0'));
        decimals.resize(7, '0');
        check(std::stoll(text.substr(0, dot)) * 10'000'000 + std::stoll(decimals) == ticks);
        // Alone, an annotation goes whole into the next record, whatever its times and text.
        check(writer.write_data_record({}).ok());
        check(writer.pending_annotations().empty());
    }
    return 0;
}
