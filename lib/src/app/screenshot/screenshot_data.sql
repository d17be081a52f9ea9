-- The demo catalogue of the interface pictures: a small studio of three capture nodes with twelve
-- cameras, twenty-six photos of one session and two barcodes. The screenshot run executes it as one
-- batch on a catalogue of its working folder, with every ${BUILDROOT} replaced by the folder of
-- the source tree (the photo files are data/photos there). Every row has a fixed id and is inserted
-- only when missing, so running it again changes nothing and never overwrites another row.
-- Cameras "screenshot-cam-NNN" have the row id 99 + NNN: "screenshot-cam-005" is row 104 and
-- "screenshot-cam-007" row 106, the two rows whose live view the pictures show.

-- Capture nodes: the master and two slaves.
INSERT OR IGNORE INTO nodes (id, address, endpoint, name, status, network_mode, is_manual, is_network,
    is_liveview_consumer, transfer_rate, mps_in, mps_out, ping, disk_space, mem_usage, version, platform,
    offset_from_localtime_ms, init_ms) VALUES
    (11, '192.168.10.11', 'tcp://192.168.10.11:5556', 'Studio A', 'Ready', 'Master', 0, 1, 1,
     48.0, 46.2, 3.1, 1, 812000000000, 1450000000, 'v6.7', 'linux', 0, 1840),
    (12, '192.168.10.12', 'tcp://192.168.10.12:5556', 'Studio B', 'Ready', 'Slave', 0, 1, 0,
     39.0, 1.2, 37.5, 2, 655000000000, 1210000000, 'v6.7', 'linux', 3, 2210),
    (13, '192.168.10.13', 'tcp://192.168.10.13:5556', 'Studio C', 'Busy', 'Slave', 1, 1, 0,
     41.0, 1.4, 40.8, 2, 702000000000, 1330000000, 'v6.7', 'linux', -2, 1995);

-- Cameras: four per node. Row 104 is a Nikon D850 (8256 x 5504), row 106 a Nikon D3300 (6000 x 4000).
WITH c(id, uuid, serial, make, model, status, node, power, battery, rate, taken, zoom) AS (VALUES
    (100, 'screenshot-cam-001', '3010451', 'Nikon Corporation', 'D850', 'Ready', 11, 'AC', 100, 21.5, 34, 1),
    (101, 'screenshot-cam-002', '3010452', 'Nikon Corporation', 'D850', 'Ready', 11, 'AC', 100, 20.9, 34, 1),
    (102, 'screenshot-cam-003', '3010453', 'Nikon Corporation', 'D850', 'Ready', 11, 'Battery', 82, 19.7, 34, 1),
    (103, 'screenshot-cam-004', '3010454', 'Nikon Corporation', 'D850', 'Ready', 11, 'Battery', 64, 22.1, 34, 1),
    (104, 'screenshot-cam-005', '3010455', 'Nikon Corporation', 'D850', 'Ready', 12, 'AC', 100, 23.4, 35, 1),
    (105, 'screenshot-cam-006', '6120871', 'Nikon Corporation', 'D3300', 'Busy', 12, 'Battery', 91, 12.2, 35, 0),
    (106, 'screenshot-cam-007', '6120872', 'Nikon Corporation', 'D3300', 'Ready', 12, 'AC', 100, 12.8, 35, 0),
    (107, 'screenshot-cam-008', '6120873', 'Nikon Corporation', 'D3300', 'Ready', 12, 'Battery', 47, 11.9, 35, 0),
    (108, 'screenshot-cam-009', '6120874', 'Nikon Corporation', 'D3300', 'Ready', 13, 'AC', 100, 12.5, 34, 0),
    (109, 'screenshot-cam-010', '6120875', 'Nikon Corporation', 'D3300', 'Ready', 13, 'Battery', 73, 12.0, 34, 0),
    (110, 'screenshot-cam-011', '6120876', 'Nikon Corporation', 'D3300', 'Error', 13, 'Battery', 9, 0.0, 33, 0),
    (111, 'screenshot-cam-012', '6120877', 'Nikon Corporation', 'D3300', 'Ready', 13, 'AC', 100, 12.6, 34, 0)
)
INSERT OR IGNORE INTO cameras (id, camera_model_id, uuid, serial_number, status, batch_num, download_rate,
    num_photos_taken, num_downloads_complete, num_autofocus, num_cards, capture_is_supported,
    capture_is_enabled, autofocus_is_supported, autofocus_is_focused, powersource, battery_level,
    liveview_is_supported, liveview_is_zoom_supported, liveview_is_focus_supported, node_id)
SELECT c.id, m.id, c.uuid, c.serial, c.status, 42, c.rate, c.taken, c.taken, c.taken, 1, 1, 1, 1, 1,
       c.power, c.battery, 1, c.zoom, 1, c.node
FROM c JOIN camera_models m ON m.make = c.make AND m.model = c.model;

-- The cameras' names, groups and trigger order.
INSERT OR IGNORE INTO camera_metadata (id, camera_id, name, group_name, orientation, trigger_index)
SELECT id, id, printf('Cam %02d', id - 99),
       CASE WHEN id < 104 THEN 'Front' WHEN id < 108 THEN 'Left' ELSE 'Right' END,
       CASE WHEN id = 105 THEN 'Rotate90' ELSE 'None' END, id - 99
FROM cameras WHERE uuid LIKE 'screenshot-cam-%';

-- Four settings of every camera, with the values they may take.
WITH p(type, value, range) AS (VALUES
    ('Aperture', '8', '["4", "4.5", "5", "5.6", "6.3", "7.1", "8", "9", "10", "11"]'),
    ('ShutterSpeed', '1/125', '["1/60", "1/80", "1/100", "1/125", "1/160", "1/200", "1/250"]'),
    ('ISO', '100', '["64", "100", "125", "160", "200", "400", "800"]'),
    ('Quality', 'JPEG Fine', '["JPEG Basic", "JPEG Normal", "JPEG Fine", "RAW + JPEG Fine"]')
)
INSERT OR IGNORE INTO camera_properties (camera_id, property_type, is_writeable, value, range_json)
SELECT c.id, p.type, 1, p.value, p.range
FROM cameras c, p
WHERE c.uuid LIKE 'screenshot-cam-%';

-- Photos "screenshot-photo-000" to "-025", rows 1 to 26: each file TWP_<n + 1>.jpg of data/photos,
-- 600 x 400 JPEG, taken by camera row 100 + n % 12 in session 8, batch 42.
INSERT OR IGNORE INTO photos (id, uuid, owner, camera_id, node_id, location, name, original_name, original_path,
    computed_name, session_name, date_captured, date_added, origin, extension, aperture, shutter_speed, iso,
    focal_length, filename, format, orientation, backup_status, width, height, num_bytes, is_image, is_saved,
    batch_num, sequence_num, session_num, rating)
WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < 25)
SELECT n + 1, printf('screenshot-photo-%03d', n), c.uuid, c.id, c.node_id, 'Local Disk',
       printf('TWP_%03d.jpg', n + 1), printf('DSC_%04d.JPG', 1200 + n), printf('/DCIM/100NIKON/DSC_%04d.JPG', 1200 + n),
       printf('student L26_42_%04d.jpg', 375 + n), 'student L26',
       printf('2026-03-14 10:%02d:%02d', 12 + n / 4, (n * 7) % 60), printf('2026-03-14 10:%02d:%02d', 12 + n / 4, (n * 7 + 2) % 60),
       'ui', 'jpg', '8', '1/125', '100', '50',
       printf('${BUILDROOT}/data/photos/TWP_%03d.jpg', n + 1), 'JPEG', 'None',
       CASE WHEN n < 20 THEN 'Complete' ELSE 'Pending' END, 600, 400, 9600, 1, 1,
       42, 375 + n, 8, (n * 3) % 6
FROM seq JOIN cameras c ON c.id = 100 + n % 12;

-- Barcodes read from two photos of the session.
INSERT OR IGNORE INTO barcodes (id, uuid, is_hidden, info, format, display_text, date_added, origin,
    location_left, location_top, location_right, location_bottom, photo_id, camera_id) VALUES
    (1, 'screenshot-barcode-000', 0, 'student L26', 'QRCode', 'student L26', '2026-03-14 10:12:02', 'PHOTO',
     0.62, 0.18, 0.78, 0.42, 1, 100),
    (2, 'screenshot-barcode-001', 0, 'student L27', 'QRCode', 'student L27', '2026-03-14 10:15:30', 'PHOTO',
     0.58, 0.20, 0.74, 0.44, 13, 100);
UPDATE photos SET barcode_info = 'student L26', barcode_format = 'QRCode', barcode_location_left = 0.62,
    barcode_location_top = 0.18, barcode_location_right = 0.78, barcode_location_bottom = 0.42
WHERE uuid = 'screenshot-photo-000' AND barcode_info IS NULL;
UPDATE photos SET barcode_info = 'student L27', barcode_format = 'QRCode', barcode_location_left = 0.58,
    barcode_location_top = 0.20, barcode_location_right = 0.74, barcode_location_bottom = 0.44
WHERE uuid = 'screenshot-photo-012' AND barcode_info IS NULL;
