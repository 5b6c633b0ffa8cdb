# SPDX-License-Identifier: MIT
"""qcsv view's page in a headless Chromium, on a file of two million rows,
checked as a person sees it: the cells on the screen at the start, after
going to row 1,500,000 and after dragging the scroll bar, the order after
clicking a column name, the rows and their count after typing a search, and
the figures panel. A screenshot of each step is kept in the test's output
folder."""

import heapq
import os
import tempfile

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from view_support import Viewer, headless_chromium, output_dir

ROWS = 2_000_000
CITIES = ["Lisbon", "Osaka", "Quito", "Tunis"]  # 40%, 30%, 20% and 10% of the rows


def city(i):
    d = i % 10
    return CITIES[0 if d < 4 else 1 if d < 7 else 2 if d < 9 else 3]


def score(i):
    return (i * 37) % 10007 / 10


def row(i):
    """The cells of row i (0-based) as the page shows them."""
    return [str(i + 1), f"item-{(i * 7919) % ROWS:07d}", f"{score(i):.1f}", city(i),
            f"note {i % 13}"]


def write_file(path):
    with open(path, "w") as f:
        f.write("id,name,score,city,note\n")
        for start in range(0, ROWS, 100_000):
            f.write("".join(",".join(row(i)) + "\n" for i in range(start, start + 100_000)))


# What the page shows on its screen: the row number and cells of each row
# wholly inside the grid, below its head; null for a row still being asked
# for.
VISIBLE_ROWS = """
const grid = document.getElementById("grid").getBoundingClientRect();
const head = document.getElementById("head").getBoundingClientRect();
const out = [];
for (const row of document.querySelectorAll("#rows .row")) {
  if (row.hidden) continue;
  const r = row.getBoundingClientRect();
  if (r.top < head.bottom - 1 || r.bottom > grid.bottom + 1) continue;
  if (row.querySelector(".pending")) return null;
  out.push([...row.children].map((c) => c.textContent));
}
return out;
"""


@pytest.fixture(scope="module")
def page():
    folder = output_dir("browser")
    scratch = tempfile.TemporaryDirectory()
    path = os.path.join(scratch.name, "two-million-rows.csv")
    write_file(path)
    with Viewer(path) as v:
        driver = headless_chromium(f"{scratch.name}/profile")
        try:
            driver.get(v.url)
            yield Page(driver, folder)
        finally:
            driver.quit()
        assert v.stop() == (0, b"")
    scratch.cleanup()


class Page:
    def __init__(self, driver, folder):
        self.driver = driver
        self.folder = folder
        self.wait = WebDriverWait(driver, 120, poll_frequency=0.05)

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(self.folder, name + ".png"))

    def rows(self):
        """The rows on the screen once all are there."""
        found = self.wait.until(lambda d: (lambda r: r is not None and [r])(
            d.execute_script(VISIBLE_ROWS)))
        return found[0]

    def text(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    def what_says(self, text):
        self.wait.until(lambda d: self.text("#what") == text)

    def column(self, name):
        return self.driver.find_elements(By.CSS_SELECTOR, "#head .hcell")[
            ["id", "name", "score", "city", "note"].index(name) + 1]


def numbered(positions_and_rows):
    return [[str(p + 1)] + row(i) for p, i in positions_and_rows]


def test_first_screen(page):
    page.wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
    rows = page.rows()
    page.shot("1-first-screen")
    assert len(rows) >= 20
    assert rows == numbered((i, i) for i in range(len(rows)))
    assert page.text("#size") == "2,000,000 rows \u00b7 5 columns"
    assert page.text("#what") == "file order"


def test_go_to_row_and_drag(page):
    box = page.driver.find_element(By.ID, "goto")
    box.send_keys("1500000", Keys.ENTER)
    page.wait.until(lambda d: (d.execute_script(VISIBLE_ROWS) or [[None]])[0][0] == "1500000")
    rows = page.rows()
    page.shot("2-row-1500000")
    assert rows == numbered((i, i) for i in range(1_499_999, 1_499_999 + len(rows)))
    # The scroll bar dragged to 60%: the rows there, each with its own cells.
    page.driver.execute_script(
        "const g = document.getElementById('grid');"
        "g.scrollTop = 0.6 * (g.scrollHeight - g.clientHeight);")
    page.wait.until(lambda d: (d.execute_script(VISIBLE_ROWS) or [["0"]])[0][0] != "1500000")
    rows = page.rows()
    page.shot("3-dragged-to-60-percent")
    first = int(rows[0][0]) - 1
    assert abs(first - 0.6 * (ROWS - len(rows))) < 3 * len(rows)
    assert rows == numbered((i, i) for i in range(first, first + len(rows)))


def test_sort_by_clicking_a_column_name(page):
    name = page.column("score").find_element(By.CSS_SELECTOR, ".name")
    name.click()
    page.what_says("sorted by \u201cscore\u201d, ascending")
    rows = page.rows()
    page.shot("4-sorted-ascending")
    ascending = heapq.nsmallest(len(rows), range(ROWS), key=lambda i: (score(i), i))
    assert rows == numbered(enumerate(ascending))
    assert name.text == "score \u25b2"

    name.click()
    page.what_says("sorted by \u201cscore\u201d, descending")
    rows = page.rows()
    page.shot("5-sorted-descending")
    descending = heapq.nsmallest(len(rows), range(ROWS), key=lambda i: (-score(i), i))
    assert rows == numbered(enumerate(descending))

    name.click()
    page.what_says("file order")
    rows = page.rows()
    assert rows == numbered((i, i) for i in range(len(rows)))


def test_search_in_a_column(page):
    box = page.column("name").find_element(By.CSS_SELECTOR, "input")
    box.send_keys("99999")
    matching = [i for i in range(ROWS) if "99999" in row(i)[1]]
    page.what_says(f"{len(matching):,} rows where \u201cname\u201d contains \u201c99999\u201d")
    rows = page.rows()
    page.shot("6-search-name")
    assert rows == numbered(enumerate(matching[:len(rows)]))
    box.clear()
    box.send_keys(Keys.ENTER)
    page.what_says("file order")

    # Exact by default; the Aa button folds ASCII letters.
    city_box = page.column("city").find_element(By.CSS_SELECTOR, "input")
    city_box.send_keys("osaka", Keys.ENTER)
    page.what_says("0 rows where \u201ccity\u201d contains \u201cosaka\u201d")
    assert page.rows() == []
    page.column("city").find_element(By.CSS_SELECTOR, ".find button").click()
    page.what_says("600,000 rows where \u201ccity\u201d contains \u201cosaka\u201d (ignoring case)")
    rows = page.rows()
    page.shot("7-search-ignoring-case")
    osaka = [i for i in range(10 * len(rows)) if city(i) == "Osaka"][:len(rows)]
    assert rows == numbered(enumerate(osaka))
    city_box.clear()
    city_box.send_keys(Keys.ENTER)
    page.what_says("file order")


def card_figures(card):
    terms = card.find_elements(By.TAG_NAME, "dt")
    values = card.find_elements(By.TAG_NAME, "dd")
    return {t.text: v.text for t, v in zip(terms, values)}


def test_figures_panel(page):
    page.driver.find_element(By.ID, "figures-button").click()
    page.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#cards .card")) == 5 and
                    not d.find_elements(By.CSS_SELECTOR, "#cards .chart.note"))
    cards = page.driver.find_elements(By.CSS_SELECTOR, "#cards .card")
    page.shot("8-figures")
    scores = card_figures(cards[2])
    mean = float(scores.pop("mean").replace(",", ""))
    assert abs(mean - sum(score(i) for i in range(ROWS)) / ROWS) < 1e-3
    assert scores == {"filled": "2,000,000", "empty": "0", "distinct": "10,007",
                      "smallest": "0", "largest": "1,000.6"}
    assert [cards[2].find_element(By.CSS_SELECTOR, css).text for css in ("h3", "h3 small")] == \
        ["scorenumeric", "numeric"]
    assert len(cards[2].find_elements(By.CSS_SELECTOR, ".hist .bar")) == 20
    assert [c.text for c in cards[2].find_elements(By.CSS_SELECTOR, ".axis span")] == \
        ["0", "1,000.6"]
    assert card_figures(cards[3]) == {"filled": "2,000,000", "empty": "0", "distinct": "4"}
    top = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")][:2]
           for tr in cards[3].find_elements(By.CSS_SELECTOR, ".top tr")]
    assert top == [["Lisbon", "800,000"], ["Osaka", "600,000"], ["Quito", "400,000"],
                   ["Tunis", "200,000"]]


def test_warnings_one_click_away(page):
    button = page.driver.find_element(By.ID, "warnings-button")
    page.wait.until(lambda d: button.text == "Warnings (0)")
    button.click()
    page.wait.until(lambda d: d.find_element(By.ID, "warnings").is_displayed())
    page.shot("9-warnings")
    first = page.driver.find_elements(By.CSS_SELECTOR, "#warnings-body table tr")[0]
    assert first.text == "warnings 0"
    page.driver.find_element(By.ID, "warnings-close").click()
