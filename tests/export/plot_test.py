"""lumplg plot of a recording whose gaps have known causes: each gap shaded in the fill that the
legend gives its cause."""
import pathlib
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

import export_fixture

SVG = "{http://www.w3.org/2000/svg}"
LEFT, WIDTH = 100, 1080  # the plot's left edge and width in pixels
SECONDS = 4  # the length of the recording


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-plot-"))
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_each_gap_is_shaded_in_the_fill_of_its_cause(self):
        folder = self.scratch / "outages"
        export_fixture.write_outage_recording(folder)
        output = self.scratch / "plot.svg"
        export_fixture.lumplg("plot", folder, "-o", output)
        elements = list(ET.parse(output).getroot())
        # Each legend entry is a swatch followed by its text.
        fills = {text.text: swatch.get("fill") for swatch, text in zip(elements, elements[1:])
                 if swatch.tag == SVG + "rect" and text.tag == SVG + "text"}
        causes = {cause for _, _, _, cause, _ in export_fixture.CAUSED_GAPS}
        self.assertEqual(len({fills[cause] for cause in causes}), len(causes))
        shaded = [(e.get("fill"), float(e.get("x")), float(e.get("width")))
                  for e in elements if e.tag == SVG + "rect" and e.get("x")]
        for file, start, duration, cause, _ in export_fixture.CAUSED_GAPS:
            with self.subTest(file=file, cause=cause):
                x, width = LEFT + start / SECONDS * WIDTH, duration / SECONDS * WIDTH
                self.assertTrue(any(fill == fills[cause] and abs(at - x) <= 1 and
                                    abs(w - width) <= 2 for fill, at, w in shaded), shaded)


if __name__ == "__main__":
    unittest.main()
