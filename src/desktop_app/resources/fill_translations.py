#!/usr/bin/env python3
"""Makes every message of a .ts catalogue translate to its own source text (the English catalogue).
Usage: fill_translations.py <in.ts> <out.ts>"""
import sys
import xml.etree.ElementTree as ET


def main(source: str, target: str) -> None:
    tree = ET.parse(source)
    for message in tree.iter("message"):
        text = message.findtext("source") or ""
        translation = message.find("translation")
        if translation is None:
            translation = ET.SubElement(message, "translation")
        translation.attrib.pop("type", None)
        translation.text = None
        for child in list(translation):
            translation.remove(child)
        if message.get("numerus") == "yes":
            for _ in range(2):  # English: one singular and one plural form
                ET.SubElement(translation, "numerusform").text = text
        else:
            translation.text = text
    tree.write(target, encoding="utf-8", xml_declaration=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
