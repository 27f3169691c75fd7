#include "proto/codec.hpp"

namespace orvia::proto {

std::string DecodeError::to_string() const {
    return description;
}

template <class M>
std::size_t encoded_size(const M&) {
    return 0;
}
template <class M>
std::vector<std::uint8_t> encode(const M&) {
    return {};
}
template <class M>
void append_encoded(const M&, std::vector<std::uint8_t>&) {}
template <class M>
Result<M> decode(std::span<const std::uint8_t>, DecodeError*) {
    return Error{"unimplemented"};
}

#define ORVIA_INSTANTIATE(M)                                               \
    template std::size_t encoded_size<M>(const M&);                        \
    template std::vector<std::uint8_t> encode<M>(const M&);                \
    template void append_encoded<M>(const M&, std::vector<std::uint8_t>&); \
    template Result<M> decode<M>(std::span<const std::uint8_t>, DecodeError*);
ORVIA_PROTO_MESSAGES(ORVIA_INSTANTIATE)
#undef ORVIA_INSTANTIATE

}  // namespace orvia::proto
