// The request and response models of the broker API. Each model is a record
// of nullable value fields, serialised as a JSON object with its keys in
// field order, plus a `set` flag (never serialised) that records whether the
// model was decoded from anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brokerapiclient/types.h"

namespace ostra::brokerapiclient {

// FieldDescriptor names one field of a model for doUnmarshal and encoding.
struct FieldDescriptor {
  std::string key;     // JSON key
  bool required;       // a missing key fails decoding with "Missing <key>"
  StdapiField* field;  // the field inside the model
};

// doUnmarshal decodes a JSON object into the described fields, in order:
// a missing required key fails with "Missing %s"; a missing optional key
// leaves its field unset; each present value is decoded and validated by its
// field. Keys the model does not declare are ignored. A JSON null counts as
// an object without keys.
Error doUnmarshal(std::string_view bytes, const std::vector<FieldDescriptor>& fields);

// Model is the common part of every request and response record.
class Model : public StdapiField {
 public:
  // IsSet reports whether the model was decoded (UnmarshalJSON was called).
  bool IsSet() const override { return set_; }
  // UnmarshalJSON marks the model set and decodes it with doUnmarshal.
  Error UnmarshalJSON(std::string_view bytes) override;
  // MarshalJSON writes the fields as one compact object in field order.
  std::string MarshalJSON() const override;

 protected:
  // Fields lists the model's fields in order, pointing into this object.
  virtual std::vector<FieldDescriptor> Fields() = 0;
  // FieldList is Fields for a const model (the descriptors are only read through it).
  std::vector<FieldDescriptor> FieldList() const { return const_cast<Model*>(this)->Fields(); }

 private:
  bool set_ = false;
};

class IntegrationCUDRequest final : public Model {
 public:
  StringType Akey, Ikey, Skey;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

class IntegrationCUDResponse final : public Model {
 public:
  StringType Stat;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

class RegisterUserRequest final : public Model {
 public:
  StringType Username;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

class RegisterUserResponse final : public Model {
 public:
  StringType Stat, Akey, Privatekey, Kid;
  IntType Expires;
  StringType Refreshtoken;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

class ReserveRequest final : public Model {
 public:
  StringType Hostname;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

class ReserveResponse final : public Model {
 public:
  StringType Stat, Ip;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

// Token is one broker key (akey) with a signed token for it.
class Token final : public Model {
 public:
  Token() = default;
  Token(std::string akey, std::string jwt) : Akey(std::move(akey)), Jwt(std::move(jwt)) {}
  StringType Akey, Jwt;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

// RouteRequest asks which host serves an IPv4 address; Tokens holds Token elements.
class RouteRequest final : public Model {
 public:
  StringType Ip;
  ArrayType Tokens;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

class RouteResponse final : public Model {
 public:
  StringType Stat, Hostname, Akey;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

class WellKnownResponse final : public Model {
 public:
  StringType Publickey;
  BoolType Akeymember;
  Error Validate() const override;

 protected:
  std::vector<FieldDescriptor> Fields() override;
};

}  // namespace ostra::brokerapiclient
