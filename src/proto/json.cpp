#include "proto/json.hpp"

namespace orvia::proto {

void append_json_string(std::string&, std::string_view) {}

template <class M>
Status append_json(std::string&, const M&, const JsonOptions&) {
    return Error{"unimplemented"};
}
template <class M>
Status append_json_member(std::string&, std::string_view, const M&, bool, const JsonOptions&) {
    return Error{"unimplemented"};
}
template <class M>
Result<std::string> to_json(const M&, const JsonOptions&) {
    return Error{"unimplemented"};
}

#define ORVIA_INSTANTIATE(M)                                                              \
    template Status append_json<M>(std::string&, const M&, const JsonOptions&);           \
    template Status append_json_member<M>(std::string&, std::string_view, const M&, bool, \
                                          const JsonOptions&);                            \
    template Result<std::string> to_json<M>(const M&, const JsonOptions&);
ORVIA_PROTO_MESSAGES(ORVIA_INSTANTIATE)
#undef ORVIA_INSTANTIATE

}  // namespace orvia::proto
