// A second Node-API module for tests: hands out externals that are not GIF controls, so that the
// module's type check can be seen refusing them.
#include "platform/napi/binding.hpp"

namespace napi = platform::napi;

namespace {

napi_value make_other_kind(napi_env env, napi_callback_info) {
  // Made by the same layer, with another type identity.
  constexpr napi::TypeId other{1, 2};
  return napi::run_callback(env, [&] { return napi::make_external(env, other, std::make_shared<int>(5), "failed"); });
}

napi_value make_raw(napi_env env, napi_callback_info) {
  // An external whose data this layer never handed out.
  static int raw = 0;
  napi_value out = nullptr;
  napi::api.napi_create_external(env, &raw, nullptr, nullptr, &out);
  return out;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  for (auto [name, fn] : {std::pair{"makeOtherKind", &make_other_kind}, std::pair{"makeRaw", &make_raw}}) {
    auto f = napi::make_function(env, name, fn);
    if (f) napi::api.napi_set_named_property(env, exports, name, *f);
  }
  return exports;
}
