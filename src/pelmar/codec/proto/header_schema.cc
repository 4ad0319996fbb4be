/*
 * Describes the header's schema in code and serves its descriptor, prototype and serialised file
 * from one object built on first use. The field numbers and types listed here have to match the
 * hand-written encoder, because the header's text form is made by parsing that encoder's bytes
 * with this schema.
 */
#include "pelmar/codec/proto/header_schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "base/no_destructor.h"
#include "base/panic.h"

namespace pelmar::codec::proto {
namespace {

namespace pb = google::protobuf;

pb::FileDescriptorProto BuildFile() {
  pb::FileDescriptorProto file;
  file.set_name(kHeaderFile);
  file.set_package("proto");
  file.set_syntax("proto3");
  pb::DescriptorProto* header = file.add_message_type();
  header->set_name("PBHeader");
  struct Field {
    const char* name;
    int number;
    pb::FieldDescriptorProto::Type type;
  };
  const Field fields[] = {
      {"Service", 1, pb::FieldDescriptorProto::TYPE_STRING},
      {"Method", 2, pb::FieldDescriptorProto::TYPE_STRING},
      {"Error", 3, pb::FieldDescriptorProto::TYPE_STRING},
      {"MetaData", 4, pb::FieldDescriptorProto::TYPE_MESSAGE},
      {"Seq", 5, pb::FieldDescriptorProto::TYPE_UINT64},
      {"Type", 6, pb::FieldDescriptorProto::TYPE_UINT32},
      {"Status", 7, pb::FieldDescriptorProto::TYPE_UINT32},
  };
  for (const Field& f : fields) {
    pb::FieldDescriptorProto* fd = header->add_field();
    fd->set_name(f.name);
    fd->set_number(f.number);
    fd->set_type(f.type);
    // A map travels as a repeated nested message with one entry per key, hence the repeated label
    // and the type name. The leading dot marks that name as fully qualified.
    fd->set_label(f.number == 4 ? pb::FieldDescriptorProto::LABEL_REPEATED
                                : pb::FieldDescriptorProto::LABEL_OPTIONAL);
    if (f.number == 4) fd->set_type_name(".proto.PBHeader.MetaDataEntry");
  }
  pb::DescriptorProto* entry = header->add_nested_type();
  entry->set_name("MetaDataEntry");
  // This option makes the runtime treat the repeated entries as a map, which requires key to be
  // field 1 and value field 2.
  entry->mutable_options()->set_map_entry(true);
  for (int number : {1, 2}) {
    pb::FieldDescriptorProto* fd = entry->add_field();
    fd->set_name(number == 1 ? "key" : "value");
    fd->set_number(number);
    fd->set_type(pb::FieldDescriptorProto::TYPE_STRING);
    fd->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  }
  return file;
}

struct Schema {
  Schema() : serialized(BuildFile().SerializeAsString()) {
    const pb::FileDescriptor* file = pool.BuildFile(BuildFile());
    // The pool gives null for a schema it rejects, so a mistake in BuildFile stops at first use.
    if (file == nullptr) throw base::Panic("header.proto does not build");
    descriptor = file->message_type(0);
    prototype = factory.GetPrototype(descriptor);
  }
  std::string serialized;
  // Declared before factory, which is built with its address. The pool owns descriptor and the
  // factory owns prototype, so both must live as long as those pointers are used.
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory{&pool};
  const pb::Descriptor* descriptor = nullptr;
  const pb::Message* prototype = nullptr;
};

Schema& schema() {
  // Built once, even when several tasks arrive together, and never destroyed, so the references
  // handed out stay valid during process exit.
  static base::NoDestructor<Schema> s;
  return *s;
}

}  // namespace

const pb::Descriptor* HeaderDescriptor() { return schema().descriptor; }
const pb::Message& HeaderPrototype() { return *schema().prototype; }
const std::string& HeaderFileDescriptor() { return schema().serialized; }

}  // namespace pelmar::codec::proto
