// SPDX-License-Identifier: MIT
// The peers' side of the comparison: loads a file with Polars or DuckDB and
// answers one question the way compare_driver does, writing the answer to
// standard output.
//
// Usage: node peers.mjs polars|duckdb THREADS OP FILE [COLUMN [TEXT]]
//   OP is count, stats, rows, search (COLUMN contains TEXT, ASCII case
//   folded), sort (by COLUMN, ascending) or freq (each value of COLUMN with
//   its count, most frequent first). PEERS_DIR names the folder where
//   the peers are installed. QUENDLE_CHECK=PREFIX writes PREFIX.json (and
//   PREFIX.keys for sort) as compare_driver does.
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";

const [tool, threadsArg, op, file, column, text] = process.argv.slice(2);
const threads = Number(threadsArg);
const check = process.env.QUENDLE_CHECK;
const require = createRequire(`${process.env.PEERS_DIR}/`);
const stdout = "/dev/stdout";

function writeCheck(figures) {
  if (check) writeFileSync(`${check}.json`, JSON.stringify(figures) + "\n");
}

// The figures of every column, in the library's statistics layout.
function statsDocument(rowCount, columns) {
  return { row_count: rowCount, col_count: columns.length, columns };
}

function escapeRegex(s) {
  return s.replace(/[\\^$.*+?()[\]{}|]/g, "\\$&");
}

const POLARS_NUMERIC = /^(Int|UInt|Float|Decimal)/;

async function polars() {
  // The thread pool is sized when the module loads.
  process.env.POLARS_MAX_THREADS = String(threads);
  const pl = require("nodejs-polars");
  const df = pl.readCSV(file);
  if (op === "count") {
    process.stdout.write(`${df.height}\n`);
    return writeCheck({ rows: df.height });
  }
  if (op === "stats") {
    const exprs = [];
    const names = df.columns;
    const numeric = df.dtypes.map((t) => POLARS_NUMERIC.test(t.variant));
    names.forEach((name, i) => {
      const c = pl.col(name);
      exprs.push(c.count().alias(`${i}c`), c.nullCount().alias(`${i}n`), c.nUnique().alias(`${i}u`));
      if (numeric[i])
        exprs.push(c.min().cast(pl.Float64).alias(`${i}min`), c.max().cast(pl.Float64).alias(`${i}max`),
          c.mean().alias(`${i}mean`));
    });
    const row = df.select(...exprs).toRecords()[0];
    const columns = names.map((name, i) => {
      const out = { name, count: Number(row[`${i}c`]), nulls: Number(row[`${i}n`]),
        unique: Number(row[`${i}u`]), numeric: numeric[i] };
      if (numeric[i]) Object.assign(out, { min: row[`${i}min`], max: row[`${i}max`], mean: row[`${i}mean`] });
      return out;
    });
    const doc = statsDocument(df.height, columns);
    process.stdout.write(JSON.stringify(doc));
    return writeCheck(doc);
  }
  let answer = df;
  if (op === "search") answer = df.filter(pl.col(column).str.contains(`(?i)${escapeRegex(text)}`));
  else if (op === "sort") answer = df.sort(column);
  else if (op === "freq") answer = df.groupBy(column).agg(pl.len().alias("count")).sort("count", true);
  else if (op !== "rows") throw new Error(`unknown operation ${op}`);
  answer.writeJSON(stdout, { format: "json" });
  writeCheck({ rows: answer.height });
  if (check && op === "sort") answer.select(column).writeCSV(`${check}.keys`, { includeHeader: false });
}

function sqlString(s) {
  return `'${s.replace(/'/g, "''")}'`;
}

function sqlName(s) {
  return `"${s.replace(/"/g, '""')}"`;
}

const DUCKDB_NUMERIC = /^(TINYINT|SMALLINT|INTEGER|BIGINT|HUGEINT|UTINYINT|USMALLINT|UINTEGER|UBIGINT|FLOAT|DOUBLE|DECIMAL.*)$/;

async function duckdb() {
  const { DuckDBInstance } = require("@duckdb/node-api");
  const instance = await DuckDBInstance.create(":memory:", { threads: String(threads) });
  const con = await instance.connect();
  const scalar = async (sql) => (await con.runAndReadAll(sql)).getRows()[0];
  await con.run(`CREATE TABLE t AS SELECT * FROM read_csv(${sqlString(file)})`);
  if (op === "count") {
    const rows = Number((await scalar("SELECT count(*) FROM t"))[0]);
    process.stdout.write(`${rows}\n`);
    return writeCheck({ rows });
  }
  if (op === "stats") {
    const described = (await con.runAndReadAll("DESCRIBE t")).getRows();
    const parts = ["count(*)"];
    for (const [name, type] of described) {
      const c = sqlName(name);
      parts.push(`count(${c})`, `count(*) - count(${c})`, `count(DISTINCT ${c})`);
      if (DUCKDB_NUMERIC.test(type)) parts.push(`min(${c})::DOUBLE`, `max(${c})::DOUBLE`, `avg(${c})`);
    }
    const row = (await scalar(`SELECT ${parts.join(", ")} FROM t`)).map(Number);
    let k = 1;
    const columns = described.map(([name, type]) => {
      const numeric = DUCKDB_NUMERIC.test(type);
      const out = { name, count: row[k++], nulls: row[k++], unique: row[k++], numeric };
      // Like the others, count the empty cell as one more distinct value.
      if (out.nulls > 0) out.unique++;
      if (numeric) Object.assign(out, { min: row[k++], max: row[k++], mean: row[k++] });
      return out;
    });
    const doc = statsDocument(row[0], columns);
    process.stdout.write(JSON.stringify(doc));
    return writeCheck(doc);
  }
  let query = "SELECT * FROM t";
  if (op === "search") query += ` WHERE ${sqlName(column)} ILIKE ${sqlString(`%${text}%`)}`;
  else if (op === "sort") query += ` ORDER BY ${sqlName(column)}`;
  else if (op === "freq")
    query = `SELECT ${sqlName(column)} AS value, count(*) AS count FROM t GROUP BY 1 ORDER BY 2 DESC`;
  else if (op !== "rows") throw new Error(`unknown operation ${op}`);
  await con.run(`COPY (${query}) TO ${sqlString(stdout)} (FORMAT JSON, ARRAY true)`);
  if (!check) return;
  const rows = Number((await scalar(`SELECT count(*) FROM (${query})`))[0]);
  writeCheck({ rows });
  if (op === "sort")
    await con.run(`COPY (SELECT ${sqlName(column)} FROM (${query})) TO ${sqlString(`${check}.keys`)} (HEADER false)`);
}

await (tool === "polars" ? polars() : duckdb());
