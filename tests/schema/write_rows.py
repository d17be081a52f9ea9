"""Writes catalogue rows the way an outside program would, through Python's sqlite3 module.

Usage: write_rows.py <database file>, with a JSON document on standard input:
    {"ignore_checks": true, "rows": [{"table": "nodes", "values": {"address": "a", "name": null}}]}
Every row is inserted with bound parameters; column names must be columns of the table. With
"ignore_checks" the table's CHECK constraints are switched off first, so values outside a column's
list of texts can be stored. Prints the JSON list of the new rows' ids.
"""

import json
import sqlite3
import sys


def main():
    request = json.load(sys.stdin)
    db = sqlite3.connect(sys.argv[1], timeout=10)
    if request.get("ignore_checks"):
        db.execute("PRAGMA ignore_check_constraints = ON")
    ids = []
    for row in request["rows"]:
        table = row["table"]
        known = {r[1] for r in db.execute("SELECT * FROM pragma_table_info(?)", (table,))}
        if not known:
            sys.exit("no table " + table)
        columns = list(row["values"].keys())
        for column in columns:
            if column not in known:
                sys.exit("no column %s in %s" % (column, table))
        sql = "INSERT INTO \"%s\" (%s) VALUES (%s)" % (
            table, ", ".join('"%s"' % c for c in columns), ", ".join("?" for _ in columns))
        ids.append(db.execute(sql, [row["values"][c] for c in columns]).lastrowid)
    db.commit()
    db.close()
    print(json.dumps(ids))


if __name__ == "__main__":
    main()
