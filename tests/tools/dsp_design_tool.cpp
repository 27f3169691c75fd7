// Prints the steps of a Butterworth design for the Python tests to compare with scipy.signal:
//   dsp_design_tool sos <lowpass|highpass|bandpass|bandstop> <order> <fs> <edge> [<edge>]
//   dsp_design_tool zpk <lowpass|highpass|bandpass|bandstop> <order> <fs> <edge> [<edge>]
// `sos` prints one section per line (b0 b1 b2 a0 a1 a2) or "error <message>"; `zpk` prints the
// digital zeros, poles ("re im" per line, after a "zeros <n>" or "poles <n>" line) and the gain.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/sos.hpp"

using namespace orvia::dsp;

namespace {

void print_roots(const char* label, const std::vector<butterworth::Complex>& roots) {
    std::printf("%s %zu\n", label, roots.size());
    for (const auto& r : roots)
        std::printf("%.17g %.17g\n", r.real(), r.imag());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s sos|zpk kind order fs edge [edge]\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1], kind = argv[2];
    const auto order = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const double fs = std::strtod(argv[4], nullptr);
    std::vector<double> edges;
    for (int i = 5; i < argc; ++i)
        edges.push_back(std::strtod(argv[i], nullptr));

    const BandKind band = kind == "lowpass"    ? BandKind::Lowpass
                          : kind == "highpass" ? BandKind::Highpass
                          : kind == "bandpass" ? BandKind::Bandpass
                                               : BandKind::Bandstop;
    const auto zpk = design_butterworth_zpk(band, order, fs, edges);
    if (!zpk) {
        std::printf("error %s\n", zpk.error().message.c_str());
        return 0;
    }
    if (command == "zpk") {
        print_roots("zeros", zpk->zeros);
        print_roots("poles", zpk->poles);
        std::printf("gain %.17g\n", zpk->gain);
        return 0;
    }
    const auto design = butterworth::to_sections(*zpk);
    if (!design) {
        std::printf("error %s\n", design.error().message.c_str());
        return 0;
    }
    for (const SosSection& s : *design) {
        std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", s.b0, s.b1, s.b2, s.a0, s.a1, s.a2);
    }
    return 0;
}
