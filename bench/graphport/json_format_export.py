"""Exports a SavedModel file as JSON with protobuf's own Python json_format.

The baseline of graphport_bench: reads the file, parses it with the classes
protoc generated for the same schema, and prints it with MessageToJson under
the options of the module's printer (schema field names, defaults printed,
compact).  Prints "SECONDS JSON_BYTES" on one line.

    python3 json_format_export.py GENERATED_DIR MODEL_FILE
"""
import sys
import time


def main():
    generated_dir, model_path = sys.argv[1], sys.argv[2]
    sys.path.insert(0, generated_dir)
    from google.protobuf import json_format
    from tensorflow.core.protobuf import saved_model_pb2

    start = time.perf_counter()
    with open(model_path, "rb") as model_file:
        model = saved_model_pb2.SavedModel()
        model.ParseFromString(model_file.read())
    text = json_format.MessageToJson(
        model,
        preserving_proto_field_name=True,
        including_default_value_fields=True,
        indent=None,
    )
    seconds = time.perf_counter() - start
    print(f"{seconds} {len(text)}")


if __name__ == "__main__":
    main()
