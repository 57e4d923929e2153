#!/usr/bin/env python3
"""Reads a Prometheus text exposition from the file named by the first argument with
prometheus_client's parser and prints one sample a line: NAME{k=v,...} VALUE, labels
sorted. Exits 1 with the parser's complaint when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        lines = []
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                lines.append(f"{sample.name}{{{labels}}} {sample.value!r}")
    except Exception as error:  # the parser raises ValueError and friends
        print(f"unparsable: {error}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
