-- Upgrade of the catalogue from version 1 to 2: photos get their star rating (0 to 5).
ALTER TABLE photos ADD COLUMN rating INTEGER NOT NULL DEFAULT 0; -- 42 stars read from the photo's metadata
