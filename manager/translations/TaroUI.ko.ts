<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>TaroApp</name>
    <message>
        <source>Plume Server</source>
        <translation>Plume Server</translation>
    </message>
    <message>
        <source>Plume Server (Started)</source>
        <translation>Plume Server (시작됨)</translation>
    </message>
    <message>
        <source>Plume Server (Stopped)</source>
        <translation>Plume Server (중지됨)</translation>
    </message>
    <message>
        <source>Plume Server (Not Running)</source>
        <translation>Plume Server (실행 안 됨)</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>보이기</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>숨기기</translation>
    </message>
    <message>
        <source>Start Server</source>
        <translation>서버 시작</translation>
    </message>
    <message>
        <source>Stop Server</source>
        <translation>서버 중지</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>종료</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>서버</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>폴더</translation>
    </message>
    <message>
        <source>Accounts</source>
        <translation>계정</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>로그</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>설정</translation>
    </message>
    <message>
        <source>About</source>
        <translation>정보</translation>
    </message>
    <message>
        <source>Server is Started!</source>
        <translation>서버가 시작되었습니다!</translation>
    </message>
    <message>
        <source>Server is Stopped!</source>
        <translation>서버가 중지되었습니다!</translation>
    </message>
    <message>
        <source>Server Fails to Start!</source>
        <translation>서버를 시작하지 못했습니다!</translation>
    </message>
    <message>
        <source>Server is Still Running!</source>
        <translation>서버가 계속 실행 중입니다!</translation>
    </message>
</context>
</TS>
