<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>LanguageDialog</name>
    <message>
        <source>Language</source>
        <translation>Sprache</translation>
    </message>
    <message>
        <source>Choose your preferred language:</source>
        <translation>Wählen Sie Ihre bevorzugte Sprache:</translation>
    </message>
    <message>
        <source>A restart is required to apply the new language.</source>
        <translation>Ein Neustart ist erforderlich, um die neue Sprache anzuwenden.</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Neu starten</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>LogWidget</name>
    <message>
        <source>Log</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Leeren</translation>
    </message>
    <message>
        <source>Locate Log File</source>
        <translation>Protokolldatei anzeigen</translation>
    </message>
    <message>
        <source>Log Levels</source>
        <translation>Protokollstufen</translation>
    </message>
    <message>
        <source>Line history:</source>
        <translation>Zeilenverlauf:</translation>
    </message>
    <message>
        <source>The maximum number of lines that will be stored</source>
        <translation>Die höchste Zahl der gespeicherten Zeilen</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
</context>
<context>
    <name>ErrorDialog</name>
    <message>
        <source>Browse Log</source>
        <translation>Protokoll anzeigen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Please include the following information:</source>
        <translation>Bitte fügen Sie die folgenden Angaben bei:</translation>
    </message>
</context>
<context>
    <name>qm::ErrorDialog</name>
    <message>
        <source>%1 Error</source>
        <translation>%1 Fehler</translation>
    </message>
    <message>
        <source>An error has caused %1 to close</source>
        <translation>Ein Fehler hat %1 beendet</translation>
    </message>
</context>
<context>
    <name>WarningDialog</name>
    <message>
        <source>Do not show this warning again</source>
        <translation>Diese Warnung nicht mehr anzeigen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>NoticeDialog</name>
    <message>
        <source>Do not show this notice again</source>
        <translation>Diesen Hinweis nicht mehr anzeigen</translation>
    </message>
    <message>
        <source>Remind Me Later</source>
        <translation>Später erinnern</translation>
    </message>
    <message>
        <source>Learn More</source>
        <translation>Mehr erfahren</translation>
    </message>
</context>
<context>
    <name>qm::NoticeDialog</name>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
</TS>
