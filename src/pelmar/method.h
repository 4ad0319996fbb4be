// A receiver and the member functions it offers to a server, declared by explicit registration.
// Each entry names one member function; its shape (inputs, reply, results) is read from the
// member function's type, so the server accepts and refuses methods by their shape:
//
//   server->Register(pelmar::NewReceiver(PmPay{}, pelmar::Method("Callback", &PmPay::Callback)),
//                    {});
//
// A method the server accepts looks like
//   base::Status Name(const base::Context& ctx, const Args* args, Reply* reply) const;
// where the argument is a record or a pointer to one (by value, by reference or by pointer), the
// reply is a pointer to a record, and the result is base::Status.
//
// A receiver given by value (or as std::shared_ptr<const T>) offers its const member functions
// only; one given as std::shared_ptr<T> offers every listed member function. The value is copied
// once into the receiver and shared by every request, which is why only const methods reach it.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pelmar/record.h"

namespace pelmar {

// What the method table needs to know of one parameter or result type.
struct TypeDesc {
  // The type's name, as C++ writes it.
  std::string name;
  // The innermost type (every pointer removed) has a name beginning with an upper-case letter,
  // or is built in: fundamental types, arrays, and the standard library's types (texts, lists,
  // maps).
  bool exported = false;
  bool is_pointer = false;
  // The type is (a reference to) base::Context or a type derived from it.
  bool is_context = false;
  // A pointer to a record without fields: such a reply carries no body.
  bool is_dummy_reply = false;
  // Exactly base::Status, the one error result.
  bool is_error = false;
};

// The records of one call: the server decodes the request body into Arg, calls Invoke, then
// encodes Reply.
class MethodCall {
 public:
  virtual ~MethodCall() = default;
  // The argument record to decode into; empty when the argument is not a record.
  virtual Record Arg() = 0;
  virtual base::Status Invoke(const base::Context& ctx) = 0;
  // The reply record; empty when the reply is not a record.
  virtual ConstRecord Reply() const = 0;
};

// One listed member function.
struct MethodDesc {
  std::string name;
  // Not const: only a receiver held by pointer can call it.
  bool needs_pointer = false;
  // The inputs, the receiver first.
  std::vector<TypeDesc> in;
  std::vector<TypeDesc> out;
  // Makes the records of one call. Set only when the shape can be called: four inputs with the
  // context first and a pointer reply, the error result, and a receiver that can call it.
  std::function<std::unique_ptr<MethodCall>()> new_call;
};

// A receiver object with its listed member functions, ready for Server::Register (which takes
// it inside std::any).
class Receiver {
 public:
  Receiver() = default;
  // True when the object is held by pointer (std::shared_ptr<T>), so its non-const member
  // functions are callable.
  bool by_pointer() const { return by_pointer_; }
  const std::vector<MethodDesc>& methods() const { return methods_; }

 private:
  template <class R, class... M>
  friend Receiver NewReceiver(R rcvr, M... methods);
  bool by_pointer_ = false;
  std::vector<MethodDesc> methods_;
};

namespace detail {

// Demangled name of a type (without its top-level qualifiers and references).
std::string Demangle(const std::type_info& t);
// Whether a demangled class name counts as exported (see TypeDesc::exported).
bool IsExportedName(std::string_view demangled);

template <class T>
std::string TypeName() {
  if constexpr (std::is_lvalue_reference_v<T>) {
    return TypeName<std::remove_reference_t<T>>() + "&";
  } else if constexpr (std::is_rvalue_reference_v<T>) {
    return TypeName<std::remove_reference_t<T>>() + "&&";
  } else if constexpr (std::is_const_v<T>) {
    return TypeName<std::remove_const_t<T>>() + " const";
  } else {
    return Demangle(typeid(T));
  }
}

template <class T, bool = std::is_pointer_v<T>>
struct StripPointers {
  using type = std::remove_cv_t<T>;
};
template <class T>
struct StripPointers<T, true> {
  using type = typename StripPointers<std::remove_cv_t<std::remove_pointer_t<T>>>::type;
};

template <class T>
bool IsExportedOrBuiltin() {
  using Inner = typename StripPointers<std::remove_reference_t<T>>::type;
  if constexpr (std::is_fundamental_v<Inner> || std::is_array_v<Inner> ||
                std::is_function_v<Inner>) {
    return true;
  } else {
    return IsExportedName(Demangle(typeid(Inner)));
  }
}

template <class T>
TypeDesc Describe() {
  TypeDesc d;
  d.name = TypeName<T>();
  d.exported = IsExportedOrBuiltin<T>();
  d.is_pointer = std::is_pointer_v<T>;
  d.is_context = std::is_base_of_v<base::Context, std::remove_cvref_t<T>>;
  if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_class_v<Pointee>) d.is_dummy_reply = std::is_empty_v<Pointee>;
  }
  d.is_error = std::is_same_v<T, base::Status>;
  return d;
}

// The results of a return type: none for void, one per member of a tuple or pair, the value and
// the error of a base::Result<T>, else the type itself.
template <class R>
struct Results {
  static std::vector<TypeDesc> Get() { return {Describe<R>()}; }
};
template <>
struct Results<void> {
  static std::vector<TypeDesc> Get() { return {}; }
};
template <class... T>
struct Results<std::tuple<T...>> {
  static std::vector<TypeDesc> Get() { return {Describe<T>()...}; }
};
template <class A, class B>
struct Results<std::pair<A, B>> {
  static std::vector<TypeDesc> Get() { return {Describe<A>(), Describe<B>()}; }
};
template <class T>
struct Results<base::Result<T>> {
  static std::vector<TypeDesc> Get() { return {Describe<T>(), Describe<base::Status>()}; }
};
template <>
struct Results<base::Status> {
  static std::vector<TypeDesc> Get() { return {Describe<base::Status>()}; }
};

template <class M>
struct MemberShape;

#define PELMAR_MEMBER_SHAPE(QUALIFIERS, IS_CONST) \
  template <class R, class C, class... A>         \
  struct MemberShape<R (C::*)(A...) QUALIFIERS> { \
    using Result = R;                             \
    using Class = C;                              \
    using Args = std::tuple<A...>;                \
    static constexpr bool kConst = IS_CONST;      \
  };
PELMAR_MEMBER_SHAPE(, false)
PELMAR_MEMBER_SHAPE(const, true)
PELMAR_MEMBER_SHAPE(noexcept, false)
PELMAR_MEMBER_SHAPE(const noexcept, true)
#undef PELMAR_MEMBER_SHAPE

template <class X>
Record ToRecord(X& x) {
  if constexpr (std::is_base_of_v<Marshaler, X>) {
    return Record(static_cast<Marshaler&>(x));
  } else if constexpr (std::is_base_of_v<google::protobuf::MessageLite, X>) {
    return Record(static_cast<google::protobuf::MessageLite&>(x));
  } else {
    return Record();
  }
}

template <class X>
ConstRecord ToConstRecord(const X& x) {
  if constexpr (std::is_base_of_v<Marshaler, X>) {
    return ConstRecord(static_cast<const Marshaler&>(x));
  } else if constexpr (std::is_base_of_v<google::protobuf::MessageLite, X>) {
    return ConstRecord(static_cast<const google::protobuf::MessageLite&>(x));
  } else {
    return ConstRecord();
  }
}

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// The value a parameter of type P is made from: the record itself, without pointer, reference
// or qualifiers.
template <class P>
using RecordOf = std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<P>>>;

template <class Obj, class M>
class MethodCallImpl final : public MethodCall {
  using Shape = MemberShape<M>;
  using ArgParam = std::tuple_element_t<1, typename Shape::Args>;
  using ReplyParam = std::tuple_element_t<2, typename Shape::Args>;
  using ArgValue = RecordOf<ArgParam>;
  using ReplyValue = RecordOf<ReplyParam>;
  static_assert(std::is_default_constructible_v<ArgValue>,
                "a method's argument record must be default-constructible");
  static_assert(std::is_default_constructible_v<ReplyValue>,
                "a method's reply record must be default-constructible");

 public:
  MethodCallImpl(std::shared_ptr<Obj> obj, M method) : obj_(std::move(obj)), method_(method) {}

  Record Arg() override { return ToRecord(arg_); }
  ConstRecord Reply() const override { return ToConstRecord(reply_); }

  base::Status Invoke(const base::Context& ctx) override {
    if constexpr (std::is_pointer_v<ArgParam>) {
      return ((*obj_).*method_)(ctx, &arg_, &reply_);
    } else if constexpr (std::is_lvalue_reference_v<ArgParam>) {
      return ((*obj_).*method_)(ctx, arg_, &reply_);
    } else {
      return ((*obj_).*method_)(ctx, std::move(arg_), &reply_);
    }
  }

 private:
  std::shared_ptr<Obj> obj_;
  M method_;
  ArgValue arg_{};
  ReplyValue reply_{};
};

template <class M>
struct MethodDecl {
  std::string name;
  M method;
};

// Obj is T or const T: the receiver as the calls see it.
template <class Obj, class M>
MethodDesc DescribeMethod(const std::shared_ptr<Obj>& obj, MethodDecl<M> decl) {
  using Shape = MemberShape<M>;
  static_assert(std::is_base_of_v<typename Shape::Class, std::remove_const_t<Obj>>,
                "a listed method must be a member of the receiver's type");
  MethodDesc d;
  d.name = std::move(decl.name);
  d.needs_pointer = !Shape::kConst;
  d.in.push_back(Describe<Obj*>());
  [&]<class... A>(std::type_identity<std::tuple<A...>>) {
    (d.in.push_back(Describe<A>()), ...);
  }(std::type_identity<typename Shape::Args>{});
  d.out = Results<typename Shape::Result>::Get();

  constexpr bool kCallable = Shape::kConst || !std::is_const_v<Obj>;
  if constexpr (std::tuple_size_v<typename Shape::Args> == 3 && kCallable &&
                std::is_same_v<typename Shape::Result, base::Status>) {
    using Ctx = std::tuple_element_t<0, typename Shape::Args>;
    using ReplyParam = std::tuple_element_t<2, typename Shape::Args>;
    if constexpr (std::is_base_of_v<base::Context, std::remove_cvref_t<Ctx>> &&
                  std::is_pointer_v<ReplyParam>) {
      M method = decl.method;
      d.new_call = [obj, method]() -> std::unique_ptr<MethodCall> {
        return std::make_unique<MethodCallImpl<Obj, M>>(obj, method);
      };
    }
  }
  return d;
}

}  // namespace detail

// Names one member function of a receiver type for NewReceiver.
template <class M>
detail::MethodDecl<M> Method(std::string name, M method) {
  static_assert(std::is_member_function_pointer_v<M>, "Method takes a member function");
  return {std::move(name), method};
}

// A receiver and its listed member functions. Given as std::shared_ptr<T> it is held by pointer
// and offers every listed member function; given by value (or as std::shared_ptr<const T>) it is
// copied once, shared by every call, and offers its const member functions only.
template <class R, class... M>
Receiver NewReceiver(R rcvr, M... methods) {
  if constexpr (detail::IsSharedPtr<R>::value) {
    Receiver r;
    r.by_pointer_ = !std::is_const_v<typename R::element_type>;
    (r.methods_.push_back(detail::DescribeMethod(rcvr, std::move(methods))), ...);
    return r;
  } else {
    static_assert(!std::is_pointer_v<R>, "a receiver held by pointer is a std::shared_ptr");
    return NewReceiver(std::shared_ptr<const R>(std::make_shared<R>(std::move(rcvr))),
                       std::move(methods)...);
  }
}

}  // namespace pelmar
